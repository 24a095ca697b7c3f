#include "torrent/TorrentLeftovers.h"

#include "core/Hasher.h"
#include "network/FileFetcherHttp.h"
#include "platform/PathSegment.h"
#include "process/BigFileRemoverThread.h"
#include "torrent/TorrentEntry.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <gcrypt.h>

#include <algorithm>
#include <memory>

namespace {

// A torrent's file path that stays below its folder: plain names only.
bool isPathBelowFolder(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::all_of(parts.cbegin(), parts.cend(), [](const QString &part) {
        return Platform::isPlainPathSegment(part);
    });
}

} // namespace

TorrentLeftovers::TorrentLeftovers(const QString &folder, const QByteArray &digest)
    : QObject(QCoreApplication::instance()), m_folder(folder), m_digest(digest)
{
}

bool TorrentLeftovers::removeNamedFiles(const QString &folder, const QByteArray &torrent, const QStringList &records)
{
    // Bytes that are no torrent file name nothing: only the records go.
    const QStringList files = TorrentEntry::fileNames(torrent);
    QStringList group;
    QStringList folders;
    for (const QString &file : files) {
        if (!isPathBelowFolder(file))
            continue;
        const QString path = folder + QLatin1Char('/') + file;
        for (const QString &name : QStringList{path} + BigFileRemoverThread::deadNames(path)) {
            const QFileInfo info(name);
            if (info.isFile() && !info.isSymLink())
                group.append(name);
        }
        for (QString parent = QFileInfo(file).path(); parent != QLatin1String("."); parent = QFileInfo(parent).path()) {
            if (!folders.contains(parent))
                folders.append(parent);
        }
    }
    // The records last: a kill before them leaves them to name what is left.
    group.append(records);
    if (group.isEmpty())
        return !files.isEmpty();
    std::sort(folders.begin(), folders.end(), [](const QString &left, const QString &right) {
        return left.count(QLatin1Char('/')) > right.count(QLatin1Char('/'));
    });
    // Once the group's last path is gone, the folders the torrent made go
    // when empty: not through the remover, which renames a folder it cannot
    // remove.
    BigFileRemoverThread *remover = BigFileRemoverThread::instance();
    const QString last = group.last();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(remover, &BigFileRemoverThread::removed, remover,
                                   [connection, last, folder, folders](const QString &path) {
        if (path != last)
            return;
        // Copies: the disconnection frees this call's captures.
        const QString base = folder;
        const QStringList made = folders;
        QObject::disconnect(*connection);
        for (const QString &madeFolder : made)
            QDir(base).rmdir(madeFolder);
    });
    // The folder is a game's own in the download folder: from there down no
    // link is followed, so a link in place of it removes nothing.
    remover->add(group, QFileInfo(folder).path());
    return !files.isEmpty();
}

QStringList TorrentLeftovers::presentFiles(const QString &folder, const QByteArray &torrent)
{
    QStringList present;
    for (const QString &file : TorrentEntry::fileNames(torrent)) {
        const QFileInfo info(folder + QLatin1Char('/') + file);
        if (isPathBelowFolder(file) && info.isFile() && !info.isSymLink())
            present.append(info.filePath());
    }
    return present;
}

void TorrentLeftovers::fetchAndRemove(const QString &folder, const QString &address, const QByteArray &digest)
{
    // The application's: one still fetching at the end goes with it.
    (new TorrentLeftovers(folder, digest))->fetch(address);
}

void TorrentLeftovers::fetch(const QString &address)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Fetching the torrent file %1 to remove what a download left in %2", address, m_folder);
    m_fetcher = new FileFetcherHttp(this);
    connect(m_fetcher, &FileFetcherHttp::done, this, &TorrentLeftovers::fetched);
    connect(m_fetcher, &FileFetcherHttp::failed, this, &TorrentLeftovers::fetchFailed);
    // Empty, not null: no credentials of the client's own go to this host.
    m_fetcher->init(address, QStringLiteral(""), QStringLiteral(""));
    m_fetcher->fetch();
}

void TorrentLeftovers::fetchFailed()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_WARN("The torrent file could not be fetched; what the download left stays until the next start");
    deleteLater();
}

void TorrentLeftovers::fetched(const QByteArray &torrent)
{
    Logging::ObjectNDC ndc(m_logContext);
    deleteLater();
    const QByteArray digest =
        QByteArray::fromStdString(Hasher::toHex(Hasher::hashString(torrent.toStdString(), GCRY_MD_WHIRLPOOL)));
    if (digest != m_digest) {
        LOG_WARN("The fetched torrent file has another digest (%1); nothing removed", digest);
        return;
    }
    if (!removeNamedFiles(m_folder, torrent, {}))
        LOG_WARN("The fetched torrent file names no files; nothing removed");
}
