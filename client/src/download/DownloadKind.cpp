#include "download/DownloadKind.h"

#include "records/StringMultimap.h"
#include "download/DownloadExternal.h"
#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"
#include "platform/PathSegment.h"
#include "process/BigFileRemoverThread.h"
#include "settings/Settings.h"

#include <QFileInfo>
#include <QStringList>

#include <array>

namespace {

// A download carried out by a program is reported in ten-thousandths.
constexpr qint64 kDownloaderScale = 10000;

QString text(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

template<typename T>
Download *create(const QString &address, const QString &identifier)
{
    return DownloadRepository::instance()->createDownload<T>(address, identifier);
}

// An address and file name: registered as an external source of the
// downloader program, named by the game and the client's locale.
QString readExternalHttpSource(const StringMultimap &source, const QString &identifier,
                               const DownloadKind::Note &note, QString &downloadUrl, QString &)
{
    const std::string &location = source.value("location");
    const std::string &fileName = source.value("filename");
    StringMultimap record;
    record.add("primary_filename", fileName);
    record.add("type", DownloadExternal::kDownloaderType);
    record.add("url", location);
    note(DownloadKind::NoteLevel::Info, QStringLiteral("Download type is HTTP"));
    note(DownloadKind::NoteLevel::Info, QStringLiteral("URL: %1").arg(text(location)));
    note(DownloadKind::NoteLevel::Info, QStringLiteral("filename: %1").arg(text(fileName)));
    const QString sourceName = identifier + QLatin1Char('_') + Settings::instance()->getLocale();
    // A name that is taken or unsafe would leave the game downloading
    // someone else's files, or none.
    if (!DownloadExternal::addSource(sourceName.toLocal8Bit().toStdString(), record))
        return QStringLiteral("External download source refused");
    downloadUrl = sourceName;
    return {};
}

// The name of a source the game list's "ExternalDownloads" holds.
QString readExternalSource(const StringMultimap &source, const QString &, const DownloadKind::Note &note,
                           QString &downloadUrl, QString &)
{
    note(DownloadKind::NoteLevel::Info, QStringLiteral("Download type is EXTERNAL"));
    downloadUrl = text(source.value("location"));
    note(DownloadKind::NoteLevel::Info, QStringLiteral("URL: %1").arg(downloadUrl));
    return {};
}

void readExternalSources(const StringMultimap &list)
{
    DownloadExternal::setSources(list.child("ExternalDownloads"));
}

QString deleteExternalFiles(const QString &identifier, const QString &address)
{
    if (!DownloadExternal::findSource(address.toLocal8Bit().toStdString()))
        return QStringLiteral("No external download source '%1'; no files deleted").arg(address);
    // The delete run lives on by itself; the download is only its starter.
    DownloadExternal(address, identifier).deleteFiles();
    return {};
}

// The last part of an address names the file the client's own download
// writes, "<name>.tmp": only that file is its own to remove.
QString httpLeftOverFile(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || !Platform::isPlainPathSegment(parts.last()))
        return {};
    return Settings::instance()->getDownloadDir() + QLatin1Char('/') + parts.last() + QStringLiteral(".tmp");
}

// The setup hands that file to the background remover: a kill may have left
// it under the remover's names.
QString deleteHttpDeadNames(const QString &, const QString &address)
{
    const QString file = httpLeftOverFile(address);
    if (!file.isEmpty())
        BigFileRemoverThread::instance()->addDeadNames(file, QFileInfo(file).path());
    return {};
}

// A downloader program keeps its files in a folder of its own, cleaned up by
// deleteSetupFiles: nothing of it lies loose in the download folder.
QString noLeftOverFile(const QString &)
{
    return {};
}

// The client's own download writes into the download folder itself, which
// is the user's.
QString noGameFolder(const QString &, const QString &)
{
    return {};
}

// A downloader program's folder is named by the source.
QString externalGameFolder(const QString &, const QString &address)
{
    if (!DownloadExternal::isValidSourceName(address.toLocal8Bit().toStdString()))
        return {};
    return Settings::instance()->getDownloadDir() + QLatin1Char('/') + address;
}

// A torrent's files lie in the game's own folder.
QString torrentGameFolder(const QString &identifier, const QString &)
{
    if (!Platform::isPlainPathSegment(identifier))
        return {};
    return Settings::instance()->getDownloadDirForGame(identifier);
}

// The table of kinds. The client's own HTTP download comes first: a game
// whose source names no kind gets it. Built on first use, which may come from
// another library's static initialiser: nothing here may lean on this file's
// own statics.
std::array<DownloadKind, 4> &table()
{
    const QString externalDownloader = QStringLiteral("Hydrafetch");
    const QString torrentDownloader = QStringLiteral("TorrentDownloader");
    static std::array<DownloadKind, 4> kinds{{
        {Download::HTTP, 0, QString(), false, 0, "Using HTTP downloader", nullptr, nullptr, &create<DownloadHttp>,
         &deleteHttpDeadNames, nullptr, &httpLeftOverFile, &noGameFolder},
        {Download::EXTERNAL, 1, externalDownloader, false, kDownloaderScale, "Using External downloader",
         &readExternalHttpSource, nullptr, &create<DownloadExternal>, &deleteExternalFiles, nullptr,
         &noLeftOverFile, &externalGameFolder},
        // Provided by the torrent library.
        {Download::TORRENT, 2, torrentDownloader, true, kDownloaderScale, nullptr, nullptr, nullptr, nullptr,
         nullptr, nullptr, &noLeftOverFile, &torrentGameFolder},
        {Download::EXTERNAL, 3, externalDownloader, false, kDownloaderScale, "Using External downloader",
         &readExternalSource, &readExternalSources, &create<DownloadExternal>, &deleteExternalFiles, nullptr,
         &noLeftOverFile, &externalGameFolder},
    }};
    return kinds;
}

} // namespace

const DownloadKind *DownloadKind::forCatalogueType(qint64 catalogueType)
{
    for (const DownloadKind &kind : table()) {
        if (kind.catalogueType != 0 && kind.catalogueType == catalogueType)
            return &kind;
    }
    return nullptr;
}

const DownloadKind &DownloadKind::of(Download::Type type)
{
    for (const DownloadKind &kind : table()) {
        if (kind.type == type)
            return kind;
    }
    return table().front();
}

void DownloadKind::readFromGameList(const StringMultimap &list)
{
    for (const DownloadKind &kind : table()) {
        if (kind.readGameList)
            kind.readGameList(list);
    }
}

bool DownloadKind::provide(Download::Type type, ReadSource readSource, Create create, DeleteFiles deleteSetupFiles,
                           DeleteFiles deleteCompletedFiles)
{
    for (DownloadKind &kind : table()) {
        if (kind.type != type)
            continue;
        kind.readSource = readSource;
        kind.create = create;
        kind.deleteSetupFiles = deleteSetupFiles;
        kind.deleteCompletedFiles = deleteCompletedFiles;
    }
    return true;
}
