#include "torrent/DownloadTorrent.h"

#include "core/GlobalStatus.h"
#include "core/Hasher.h"
#include "records/StringMultimap.h"
#include "download/DownloadKind.h"
#include "download/DownloadRepository.h"
#include "network/HttpAuthHosts.h"
#include "platform/FileAccess.h"
#include "platform/FileReplacement.h"
#include "platform/FolderBelow.h"
#include "process/BigFileRemoverThread.h"
#include "settings/Settings.h"
#include "torrent/TorrentEntry.h"
#include "torrent/TorrentLeftovers.h"
#include "torrent/TorrentManager.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QUrl>

#include <libtorrent/torrent_status.hpp>

#include <cerrno>
#include <cstdio>

#include <gcrypt.h>

// The class-wide operations log through the "Settings" logger.
#define SETTINGS_LOG(level, ...) VLX_LOG(Settings::logger(), level, __VA_ARGS__)

namespace {

constexpr int kProgressTickMs = 800;
// Checks of a finished torrent that may find its files changed again before
// the download fails: each finds another program at work on them.
constexpr int kFilesChecks = 3;
qint64 stallLimitMs = 10 * 60 * 1000;

bool isChecking(lt::torrent_status::state_t state)
{
    return state == lt::torrent_status::checking_files || state == lt::torrent_status::checking_resume_data;
}

// Far above any torrent file of a game; a larger file is read no further.
constexpr qint64 kLargestSavedCopyBytes = 64 << 20;

// The copy's digest, or an empty text for anything but a readable regular
// file: the digest of a file that cannot be opened ends the client.
QString digestOf(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
        return QString();
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromStdString(Hasher::toHex(Hasher::hashFile(path.toUtf8().toStdString(), GCRY_MD_WHIRLPOOL)));
}

// The catalogue's source: the torrent reference, whose torrent file's host
// the client may give its credentials.
QString readReference(const StringMultimap &source, const QString &, const DownloadKind::Note &note,
                      QString &downloadUrl, QString &torrentUrl)
{
    note(DownloadKind::NoteLevel::Debug, QStringLiteral("Got torrent Download"));
    const std::string &location = source.value("location");
    downloadUrl = QString::fromUtf8(location.data(), int(location.size()));
    note(DownloadKind::NoteLevel::Info, QStringLiteral("URL: %1").arg(downloadUrl));
    // name|digest|address; a shorter reference names no address.
    torrentUrl = downloadUrl.section(QLatin1Char('|'), 2, 2);
    note(DownloadKind::NoteLevel::Info, QStringLiteral("Torrent URL: %1").arg(torrentUrl));
    HttpAuthHosts::instance().allow(QUrl(torrentUrl));
    return {};
}

Download *create(const QString &address, const QString &identifier)
{
    return DownloadRepository::instance()->createDownload<DownloadTorrent>(address, identifier);
}

QString deleteSetupFiles(const QString &identifier, const QString &)
{
    DownloadTorrent::deleteFiles(identifier);
    return {};
}

QString deleteCompletedFiles(const QString &identifier, const QString &address)
{
    DownloadTorrent::deleteCompletedFiles(identifier, address);
    return {};
}

// The saved copy's bytes, read no further than a torrent file of a game can
// be; null when the path names no regular file.
QByteArray readSavedCopy(const QString &path)
{
    std::FILE *opened = Platform::openRegularFile(QFile::encodeName(path).toStdString(), Platform::FileOpening::Read);
    if (!opened)
        return QByteArray();
    QFile copy;
    if (!copy.open(opened, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        std::fclose(opened);
        return QByteArray();
    }
    QByteArray bytes = copy.read(kLargestSavedCopyBytes);
    if (bytes.isNull())
        bytes = QByteArray("");
    return bytes;
}

} // namespace

// The table of kinds lies below this library: its torrent row gets this
// class's functions before main runs. client/CMakeLists.txt has the linker
// keep this object in every program with the torrent library, so that no
// program has the row without them.
extern "C" const bool vlxTorrentKindProvided =
    DownloadKind::provide(Download::TORRENT, &readReference, &create, &deleteSetupFiles, &deleteCompletedFiles);

namespace {

} // namespace

DownloadTorrent::DownloadTorrent(const QString &url, const QString &identifier)
{
    Logging::ObjectNDC ndc(m_logContext);
    setUrl(url);
    setIdentifier(identifier);
    const QStringList fields = url.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (fields.size() < 3) {
        LOG_ERROR("Torrent reference parse error: %1", url);
        return;
    }
    m_strTorrentHash = fields.at(1);
    m_strTorrentUrl = fields.at(2);

    const QString copy = getResumeFilename(identifier);
    LOG_TRACE("Created QFile");
    QString copyDigest;
    if (QFileInfo::exists(copy)) {
        copyDigest = digestOf(copy);
        LOG_DEBUG("Hashes: %1 %2", m_strTorrentHash, copyDigest);
    }
    TorrentManager *manager = TorrentManager::instance();
    if (!copyDigest.isEmpty() && copyDigest == m_strTorrentHash) {
        LOG_TRACE("Local file %1", copy);
        m_continued = true;
        m_iTorrentId = manager->addFromFile(getDownloadDir(identifier, false), copy, QByteArray());
        if (m_iTorrentId == 0) {
            // Refused (a torrent already in the session, one the session
            // cannot read): the fetched road fails its entry alike.
            fail(nullptr);
        } else {
            connectEntry(entry());
            // The entry announced its data before anything could be connected.
            torrentAvailable();
        }
    } else {
        LOG_TRACE("HTTP %1", copy);
        // Fetched once the download runs: a download made only to see
        // whether there is one to resume, and handed back, fetches nothing.
        m_fetchWhenRun = true;
    }
    if (TorrentEntry *added = entry())
        added->pause();
    m_progressTimer.setInterval(kProgressTickMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &DownloadTorrent::updateProgress);
}

DownloadTorrent::~DownloadTorrent()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("~DownloadTorrent %1", m_iTorrentId);
    if (m_iTorrentId != 0)
        TorrentManager::instance()->removeTorrent(m_iTorrentId, [] {});
    LOG_TRACE("Done remove");
}

TorrentEntry *DownloadTorrent::entry()
{
    return m_iTorrentId == 0 ? nullptr : TorrentManager::instance()->findEntry(m_iTorrentId);
}

void DownloadTorrent::connectEntry(TorrentEntry *added)
{
    connect(added, &TorrentEntry::storageFailed, this, &DownloadTorrent::storageFailed);
    // Its torrent file could not be fetched, or the session refused the
    // torrent once its earlier download had left.
    connect(added, &TorrentEntry::failed, this, &DownloadTorrent::torrentGivenUp);
}

void DownloadTorrent::torrentAvailable()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString copy = getResumeFilename(m_identifier);
    LOG_DEBUG("torrentAvailable %1", copy);
    TorrentEntry *available = entry();
    if (!available)
        return;
    // An install that found nothing to resume hands its download back at
    // once, but the deletion waits for the event loop, which a handler's own
    // event processing does not run: a copy written meanwhile would have the
    // next start resume a download nobody started.
    if (isHandedBack()) {
        LOG_DEBUG("Handed back; no torrent copy written");
        return;
    }
    // Replaced whole: a FIFO at the name never blocks the GUI thread, a
    // link there is replaced rather than what it points to, and a failed
    // write leaves no part that would pass for a copy worth resuming from.
    switch (Platform::replaceFile(copy, available->m_strTorrentData)) {
    case Platform::FileReplacement::NotCreated:
        LOG_ERROR("Failed to open file %1", copy);
        fail(nullptr);
        return;
    case Platform::FileReplacement::NotWritten:
        LOG_ERROR("Write failed to file %1", copy);
        fail(nullptr);
        return;
    case Platform::FileReplacement::Replaced:
        break;
    }

    // Where the session writes the files: a download folder setting changed
    // since the torrent was added names another folder.
    const QString folder = available->savePath();
    bool executable = false;
    // In the torrent's file order, so that the same torrent always gives the
    // same installer; with several, the last one wins.
    for (const QString &path : available->m_setFiles) {
        const QString full = folder + QLatin1Char('/') + path;
        if (path.endsWith(QLatin1String(".exe"))) {
            LOG_DEBUG("Setting dest filename to %1", full);
            recordWrittenFile(folder, path);
            executable = true;
        } else {
            TorrentManager::instance()->addDeletionFile(m_identifier, full);
        }
    }
    if (!executable)
        LOG_DEBUG("No executable found in torrent download");
    LOG_DEBUG("New dest filename %1", m_destFileName);
    LOG_DEBUG("Written torrent file %1", copy);
}

void DownloadTorrent::torrentGivenUp()
{
    // A fetch that ended without the torrent file tells why: the failure's
    // line in the log carries it, and the user reads the fetch's own text
    // (a refused connection, nothing at the address) where it has one. A
    // file the server refused is not asked for again.
    if (TorrentEntry *given = entry()) {
        m_failureReason = given->fetchFailure();
        m_failureText = given->fetchFailureText();
        m_failureResumable = !isRefusalStatus(given->fetchFailureStatus());
    }
    fail(QT_TR_NOOP("download_failed_or_aborted"));
}

void DownloadTorrent::storageFailed(bool diskFull)
{
    Logging::ObjectNDC ndc(m_logContext);
    // The session's file error is the ERROR line.
    LOG_WARN("Torrent files cannot be written%1", diskFull ? QStringLiteral(": no space left") : QString());
    m_failedOnDisk = true;
    // A disk that filled once this run had written has its own text; one
    // without room before that, and a refused write, have the keys of the
    // HTTP download's own reservation and file checks.
    if (diskFull)
        fail(getDownloadedBytes() > m_bytesAtRunStart ? diskFilledKey() : diskFullKey());
    else
        fail(m_continued ? QT_TR_NOOP("download_resume_failed_download_file_no_write_access")
                         : QT_TR_NOOP("download_start_failed_download_file_no_write_access"));
}

const char *DownloadTorrent::diskFullKey() const
{
    return Download::diskFullKey(m_continued);
}

void DownloadTorrent::fail(const char *key)
{
    if (m_failure != Failure::None)
        return;
    m_failure = Failure::Pending;
    m_failureKey = key;
    m_progressTimer.stop();
    // Paused, its files kept: a later download of the game resumes from
    // them, added to the session once this one's torrent has left it.
    if (TorrentEntry *failing = entry()) {
        failing->pause();
        failing->retire();
    }
    reportFailure();
}

void DownloadTorrent::reportFailure()
{
    if (m_failure != Failure::Pending || !machineTakesFailure())
        return;
    m_failure = Failure::Reported;
    const QPointer<DownloadTorrent> self(this);
    if (!m_failureText.isEmpty())
        emit error(m_failureText);
    else if (m_failureKey)
        emit error(tr(m_failureKey));
    if (self)
        emit downloadFailed();
}

bool DownloadTorrent::machineTakesFailure()
{
    const QSet<QAbstractState *> active = configuration();
    for (const char *name : {"tryStart", "downloading", "tryPause"}) {
        if (active.contains(registeredStates().value(QLatin1String(name))))
            return true;
    }
    return false;
}

Download::Type DownloadTorrent::getDownloadType()
{
    return TORRENT;
}

bool DownloadTorrent::isDownloading()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("isDownloading");
    TorrentEntry *current = entry();
    return current && !current->isPaused();
}

void DownloadTorrent::fetchTorrent()
{
    m_fetchWhenRun = false;
    m_iTorrentId = TorrentManager::instance()->addFromHttp(
        getDownloadDir(m_identifier, true), m_strTorrentUrl.toLatin1(), m_strTorrentHash.toLatin1());
    TorrentEntry *fetching = entry();
    connect(fetching, &TorrentEntry::dataAvailable, this, &DownloadTorrent::torrentAvailable);
    connectEntry(fetching);
    LOG_TRACE("Connected dataAvailable signal");
}

bool DownloadTorrent::runTorrent()
{
    if (m_fetchWhenRun)
        fetchTorrent();
    TorrentEntry *current = entry();
    if (!current)
        return false;
    if (!current->resume()) {
        // Its files would not fit: failed before a byte is written.
        m_failedOnDisk = true;
        fail(diskFullKey());
        return false;
    }
    m_bytesAtRunStart = getDownloadedBytes();
    restartStallWatch();
    m_progressTimer.start();
    return true;
}

bool DownloadTorrent::tryStart()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("tryStart");
    if (m_failure == Failure::Pending) {
        reportFailure();
        return false;
    }
    if (!runTorrent())
        return false;
    emit downloadStarted();
    return true;
}

bool DownloadTorrent::tryResume()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("tryResume");
    if (m_failure != Failure::Pending) {
        m_continued = true;
        if (runTorrent()) {
            emit downloadResumed();
            return true;
        }
        // A failure found just now (no room for the torrent) is pending.
        if (m_failure != Failure::Pending)
            return false;
    }
    // "tryResume" has no transition for a failure: it is reported from
    // "downloading", once the machine is there.
    QTimer::singleShot(0, this, &DownloadTorrent::reportFailure);
    emit downloadResumed();
    return false;
}

bool DownloadTorrent::tryPause()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("tryPause");
    TorrentEntry *current = entry();
    if (!current)
        return false;
    current->pause();
    m_progressTimer.stop();
    emit tryingToPause();
    emit downloadPaused();
    return true;
}

void DownloadTorrent::abortDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("DownloadTorrent::abortDownload");
    if (m_iTorrentId == 0)
        return;
    m_progressTimer.stop();
    TorrentManager::instance()->removeTorrent(m_iTorrentId, [] {});
    m_iTorrentId = 0;
}

void DownloadTorrent::updateProgress()
{
    Logging::ObjectNDC ndc(m_logContext);
    TorrentEntry *current = entry();
    if (!current)
        return;
    // Without a torrent in the session (its file still being fetched, or
    // given up) nothing is wanted yet.
    lt::torrent_status status;
    if (current->m_handle.is_valid())
        status = current->m_handle.status(lt::status_flags_t::all());
    // While the files are read again the page keeps the figures it has.
    if (m_checking && isChecking(status.state))
        return;
    const double share = status.total_wanted > 0
        ? 1.0 - double(status.total_wanted - status.total_wanted_done) / double(status.total_wanted)
        : 0.0;
    LOG_DEBUG("Updating progress %1 %2 %3", share, status.download_rate, qint64(status.total_wanted_done));
    GlobalStatus::instance().updateStatus(m_statusProcessId, float(share));
    m_progress = float(share);
    m_bytesPerSecond = status.download_payload_rate;
    m_bytesPerSecondUp = status.upload_payload_rate;
    m_size = status.total_wanted;
    m_downloadedBytes = status.total_wanted_done;
    const QPointer<DownloadTorrent> self(this);
    emit progress(m_progress, 0, 0);
    // A handler may have deleted the download or ended its torrent.
    if (!self || m_iTorrentId == 0)
        return;
    if (!filesConfirmed(current, status)) {
        watchForStall(current, status);
        return;
    }
    // A pass now: a connection that closed since the last one (a web seed's,
    // as the torrent finished) counts in the share.
    current->logEntryStats();
    getP2PRatio();
    LOG_DEBUG("Removing torrent and setting handler");
    m_progressTimer.stop();
    TorrentManager::instance()->removeTorrent(m_iTorrentId, [self] {
        if (self)
            self->removeHandlerDownload();
    });
}

bool DownloadTorrent::filesConfirmed(TorrentEntry *current, const lt::torrent_status &status)
{
    if (m_checking) {
        // The check is over: what it found whole is all the torrent has.
        m_checking = false;
        restartStallWatch();
        if (status.is_finished) {
            LOG_INFO("The downloaded files match the torrent");
            return true;
        }
        LOG_WARN("%1 bytes of the finished torrent were missing or damaged on disk; fetching them again",
                 qint64(status.total_wanted - status.total_wanted_done));
        return false;
    }
    if (!status.is_finished)
        return false;
    // The session counts a piece once, when it is written: a file removed
    // or cut short since then is seen only by reading the files again.
    if (m_filesChecks == kFilesChecks) {
        LOG_ERROR("The torrent's files were changed on disk in each of %1 checks", kFilesChecks);
        fail(m_continued ? QT_TR_NOOP("download_resume_failed_download_file_no_write_access")
                         : QT_TR_NOOP("download_start_failed_download_file_no_write_access"));
        return false;
    }
    ++m_filesChecks;
    m_checking = true;
    keepSavedCopy(current);
    current->recheck();
    return false;
}

void DownloadTorrent::watchForStall(TorrentEntry *current, const lt::torrent_status &status)
{
    // A torrent file still being fetched has its own limits; a torrent the
    // session's queue holds back waits for its turn. A web seed's connection
    // is no peer: one that fails each time it is called brings nothing. The
    // bytes of a piece fetched from a web seed outside the session count as
    // they come.
    const qint64 progress = status.total_wanted_done + qint64(current->webSeedFetchedBytes());
    if (!current->m_handle.is_valid() || current->peerConnections() > 0 || progress != m_stallBytes
        || isChecking(status.state) || (status.flags & lt::torrent_flags::paused)) {
        m_stallBytes = progress;
        m_stallClock.restart();
        return;
    }
    if (m_stallClock.elapsed() < stallLimitMs)
        return;
    LOG_ERROR("No peer and no progress for %1 ms at %2 of %3 bytes", m_stallClock.elapsed(),
              qint64(status.total_wanted_done), qint64(status.total_wanted));
    fail(QT_TR_NOOP("download_failed_or_aborted"));
}

void DownloadTorrent::restartStallWatch()
{
    m_stallBytes = -1;
    m_stallClock.restart();
}

void DownloadTorrent::setStallLimit(qint64 milliseconds)
{
    stallLimitMs = milliseconds;
}

void DownloadTorrent::keepSavedCopy(TorrentEntry *current)
{
    const QString copy = getResumeFilename(m_identifier);
    if (QFileInfo(copy).isFile() || getDownloadDir(m_identifier, false).isEmpty())
        return;
    LOG_WARN("The saved copy %1 was removed; writing it again", copy);
    if (Platform::replaceFile(copy, current->m_strTorrentData) != Platform::FileReplacement::Replaced)
        LOG_WARN("The saved copy %1 could not be written again", copy);
}

void DownloadTorrent::removeHandlerDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("removeHandlerDownload");
    // Cleared first: a handler of downloadDone() may delete the download,
    // whose destruction must not remove the torrent a second time.
    m_iTorrentId = 0;
    emit downloadDone();
}

float DownloadTorrent::getP2PRatio()
{
    TorrentEntry *current = entry();
    if (!current)
        return m_fP2PRatio;
    const quint64 web = current->getWebSeedBytes();
    const quint64 peers = current->getPeerBytes();
    const quint64 total = web + peers;
    m_fP2PRatio = total == 0 ? 0.0f : float(peers) / float(total);
    return m_fP2PRatio;
}

bool DownloadTorrent::isResumable()
{
    // A folder or a FIFO at the copy's name is nothing to resume from.
    return QFileInfo(getResumeFilename(m_identifier)).isFile();
}

void DownloadTorrent::releaseDownloadFile(bool) {}

QString DownloadTorrent::getDownloadDir(const QString &identifier, bool create)
{
    const QString folder = Settings::instance()->getDownloadDirForGame(identifier);
    SETTINGS_LOG(DEBUG, "Download dir name %1", folder);
    if (create) {
        SETTINGS_LOG(TRACE, "Making path");
        QDir().mkpath(folder);
        SETTINGS_LOG(TRACE, "Made path");
    } else if (!QFileInfo::exists(folder)) {
        return QString();
    }
    SETTINGS_LOG(TRACE, "Returning download dir %1", folder);
    return folder;
}

QString DownloadTorrent::getResumeFilename(const QString &identifier)
{
    const QString name = getDownloadDir(identifier, false) + QStringLiteral("/Download__") + identifier
        + QStringLiteral(".vlxp2p");
    SETTINGS_LOG(DEBUG, "getResumeFilename %1", name);
    return name;
}

void DownloadTorrent::deleteFiles(const QString &identifier)
{
    SETTINGS_LOG(DEBUG, "deleteFiles");
    TorrentManager *manager = TorrentManager::instance();
    // Without its folder the copy's name would be one in the file system's
    // root. The copy names the files: it goes once they are gone, and not
    // at all while others it names stay (the torrent's other programs, or
    // all of them when this run recorded none); a start that finds the game
    // installed removes those and the copy.
    const QString folder = getDownloadDir(identifier, false);
    QStringList after;
    if (!folder.isEmpty()) {
        const QString copy = getResumeFilename(identifier);
        QStringList staying = TorrentLeftovers::presentFiles(folder, readSavedCopy(copy));
        for (const QString &queued : manager->deletionFiles(identifier))
            staying.removeAll(queued);
        if (staying.isEmpty())
            after.append(copy);
        else
            SETTINGS_LOG(INFO, "Keeping the saved copy %1 while %2 stays", copy, staying.first());
    }
    manager->deleteFiles(identifier, after);
}

void DownloadTorrent::deleteCompletedFiles(const QString &identifier, const QString &reference)
{
    const QString folder = getDownloadDir(identifier, false);
    if (folder.isEmpty())
        return;
    // A link in place of the folder leads to someone else's files: nothing
    // there is read or removed. The remover looks again as it removes.
    const QFileInfo place(folder);
    if (!Platform::isFolderBelow(place.path(), place.fileName())) {
        SETTINGS_LOG(WARN, "Not removing the completed download of %1: %2 is no folder of the download's own (%3)",
                     identifier, folder, qt_error_string(errno));
        return;
    }
    // Only what the saved copy names: the folder may hold other files. A
    // removal ended by a kill may have left the copy under the remover's
    // dead names, and so any file it names.
    const QString copyPath = getResumeFilename(identifier);
    QStringList records;
    QByteArray torrent;
    for (const QString &name : QStringList{copyPath} + BigFileRemoverThread::deadNames(copyPath)) {
        const QByteArray bytes = readSavedCopy(name);
        if (bytes.isNull())
            continue;
        records.append(name);
        if (torrent.isNull())
            torrent = bytes;
    }
    if (!torrent.isNull()) {
        SETTINGS_LOG(INFO, "Removing the completed download of %1", identifier);
        TorrentLeftovers::removeNamedFiles(folder, torrent, records);
        return;
    }
    // Nothing names what the folder holds: the torrent file does.
    const QStringList fields = reference.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (fields.size() < 3 || QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        return;
    TorrentLeftovers::fetchAndRemove(folder, fields.at(2), fields.at(1).toLatin1());
}
