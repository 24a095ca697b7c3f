// Install: the game's download, its control by the page and its events.
#include "install/Install.h"

#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/TextReplacer.h"
#include "download/Download.h"
#include "download/DownloadKind.h"
#include "download/DownloadRepository.h"
#include "network/Tracker.h"
#include "platform/DiskSpace.h"
#include "platform/PathSegment.h"
#include "settings/Settings.h"
#include "utils/LocaleData.h"
#include "utils/Logging.h"
#include "utils/NDC.h"
#include "utils/NamedLogger.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <cstdio>
#include <string>

namespace {

Logging::NamedLogger installDownloadLogger("install_Download_cpp");

// Integration levels up to this one have no download.
constexpr int kHighestLevelWithoutDownload = 29;
// The largest file taken for an external download's settings file.
constexpr qint64 kLargestSettingsFile = 10239;

const QString kPauseReason = QStringLiteral("FrontEnd");

QByteArray trackerLocale()
{
    return LocaleData::fromString(Settings::instance()->getLocale(), LocaleData::clientFormat())
        .toGlossboxCode(true)
        .toLocal8Bit();
}

qint64 spaceAvailable(const QString &path)
{
    std::string dump;
    char piece[4096];
    const ushort *units = path.utf16();
    for (int index = 0; index <= path.size(); ++index) {
        std::snprintf(piece, sizeof piece, "%04x ", index < path.size() ? unsigned(units[index]) : 0u);
        dump += piece;
    }
    LOGN_DEBUG(installDownloadLogger, "spaceAvailable Path dump: %1", QString::fromStdString(dump));
    // A folder the installer or the download has yet to make takes its
    // space from the nearest folder above it that exists. A path that is not
    // absolute names no folder above it (the working folder is none).
    QString existing = QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : path;
    while (QDir::isAbsolutePath(existing) && !QFileInfo::exists(existing) && !QDir(existing).isRoot())
        existing = QFileInfo(existing).absolutePath();
    const Platform::DiskSpace space = Platform::userDiskSpace(existing);
    LOGN_INFO(installDownloadLogger, "spaceAvailable[%1]: %2, %3", path, quint64(space.availableBytes), space.error);
    return qint64(space.availableBytes);
}

} // namespace

bool Install::createAndInitDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("createAndInitDownload");
    deleteAndCleanupDownload();
    if (!m_pGame || m_pGame->integrationLevel() <= kHighestLevelWithoutDownload)
        return false;
    // The catalogue's text as it stands: an address type would spoil a
    // torrent reference and re-encode a source name.
    const QString address = m_pGame->getDownloadUrl();
    const QString identifier = m_pGame->getIdentifier();
    const DownloadKind &kind = m_pGame->getDownloadKind();
    if (kind.torrent) {
        LOG_DEBUG("Torrent URL: %1", address);
        m_pDownload = kind.create(address, identifier);
        LOG_DEBUG("Download object: %1", Logging::pointerText(m_pDownload));
    } else {
        LOG_INFO("Download URL %1", address);
        LOG_INFO(kind.creationNote);
        m_pDownload = kind.create(address, identifier);
        LOG_TRACE("Download object %1", Logging::pointerText(m_pDownload));
    }
    if (!m_pDownload)
        return false;
    LOG_TRACE("Setting download info %1", m_pGame->getDownloadSize());
    LOG_TRACE("Done setting download info %1", m_pGame->getDownloadSize());
    LOG_TRACE("initDownload");
    if (!m_pDownload->initDownload()) {
        LOG_TRACE("initDownload failed");
        return false;
    }
    LOG_TRACE("initDownload OK");
    connect(m_pDownload, &Download::progress, this, &Install::onDownloadProgress);
    connect(m_pDownload, &Download::downloadStarted, this, &Install::onDownloadStarted);
    connect(m_pDownload, &Download::downloadPaused, this, &Install::onDownloadPaused);
    connect(m_pDownload, &Download::downloadResumed, this, &Install::onDownloadResumed);
    connect(m_pDownload, &Download::downloadDone, this, &Install::onDownloadDone);
    connect(m_pDownload, &Download::downloadAborted, this, &Install::onDownloadAborted);
    connect(m_pDownload, &Download::downloadFailed, this, [this] { onDownloadFailed(); });
    // A download tells its reason just before its failure: the two reach the
    // user as one text.
    connect(m_pDownload, &Download::error, this, [this](const QString &reason) { m_strDownloadFailure = reason; });
    LOG_TRACE("createAndInitDownload done");
    return true;
}

bool Install::startDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::startDownload");
    m_bRunResumedAutomatically = false;
    m_bAutomaticResumptionsEnded = false;
    installSpaceAvailable();
    downloadSpaceAvailable();
    if (getState() == PENDING)
        return false;
    // A download that runs already (resumed at start, before the page asks)
    // goes on as it is, and a paused one resumes: a second start would leave
    // the request pending while its bytes flow.
    if (m_pDownload && getState() == DOWNLOADING)
        return true;
    if (m_pDownload && getState() == DOWNLOADPAUSED && m_pDownload->isStarted())
        return resumeDownload();
    const State before = getState();
    // A receiver of the state change may delete the install.
    const QPointer<Install> alive(this);
    setState(PENDING);
    if (!alive)
        return false;
    if (!m_pGame) {
        setState(before);
        return false;
    }
    LOG_TRACE("startDownload %1", m_strExecutable);
    if (!m_pDownload && !createAndInitDownload()) {
        setState(DOWNLOADFAILED);
        return false;
    }
    LOG_INFO("Starting download");
    m_pDownload->start();
    return true;
}

void Install::pauseDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::pauseDownload");
    if (getState() != DOWNLOADING || !m_pGame || !m_pDownload)
        return;
    LOG_TRACE("pauseDownload doing real pause");
    // Straight from DOWNLOADING to DOWNLOADPAUSED, as a pause from the tray:
    // the pause is answered before this returns, and a state between would
    // take the download's figure off the page.
    const QPointer<Install> alive(this);
    m_pDownload->pause(kPauseReason);
    if (!alive)
        return;
    // A download that cannot pause aborts inside pause(), and the abort's
    // handling may have let it go or made a new one.
    if (m_pDownload && m_pGame) {
        setState(DOWNLOADPAUSED);
        Tracker::instance()->downloadStopped(m_pGame->getIdentifier().toUtf8(), trackerLocale(),
                                             quint64(getTrackerProgress()), quint64(getTrackerTotalSize()));
    }
    LOG_TRACE("pauseDownload done real pause");
}

bool Install::resumeDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::resumeDownload");
    if (getState() != DOWNLOADPAUSED)
        return false;
    m_bRunResumedAutomatically = m_bResumingAutomatically;
    if (!m_bResumingAutomatically)
        m_bAutomaticResumptionsEnded = false;
    const QPointer<Install> alive(this);
    setState(PENDING);
    if (!alive)
        return false;
    if (!m_pGame) {
        setState(DOWNLOADRESUMEFAILED);
        return false;
    }
    if (!m_pDownload && !createAndInitDownload()) {
        setState(DOWNLOADRESUMEFAILED);
        return false;
    }
    if (m_pDownload->isStarted())
        m_pDownload->resume();
    else
        m_pDownload->start();
    return true;
}

qint64 Install::installSpaceAvailable()
{
    return spaceAvailable(Settings::instance()->getPreferredInstallDir());
}

qint64 Install::downloadSpaceAvailable()
{
    return spaceAvailable(Settings::instance()->getDownloadDir());
}

qint64 Install::getTrackerTotalSize()
{
    const qint64 scale = m_pGame->getDownloadKind().trackerScale;
    return scale == 0 ? m_pGame->getDownloadSize() : scale;
}

qint64 Install::getTrackerProgress()
{
    LOG_DEBUG("getTrackerProgress");
    const qint64 scale = m_pGame->getDownloadKind().trackerScale;
    if (scale != 0)
        return qint64(m_pDownload->getProgress() * float(scale));
    return m_pDownload->getDownloadedBytes();
}

void Install::onDownloadStarted()
{
    Tracker::instance()->downloadStarted(m_pGame->getIdentifier().toUtf8(), trackerLocale(),
                                         quint64(getTrackerTotalSize()));
    LOG_TRACE("Download start OK");
    setState(DOWNLOADING);
    emit downloadStarted(this);
}

void Install::onDownloadProgress(float fProgress, int iBytesPerSec, int iETA)
{
    emit downloadProgress(fProgress, iBytesPerSec, iETA);
}

void Install::onDownloadPaused()
{
    LOG_TRACE("onDownloadPaused()");
    setState(DOWNLOADPAUSED);
    emit downloadPaused(this);
}

void Install::onDownloadResumed()
{
    LOG_TRACE("onDownloadResumed()");
    Tracker::instance()->downloadResumed(m_pGame->getIdentifier().toUtf8(), trackerLocale(),
                                         quint64(getTrackerProgress()), quint64(getTrackerTotalSize()));
    setState(DOWNLOADING);
    emit downloadResumed(this);
}

void Install::onDownloadDone()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::onDownloadDone");
    // The file the download wrote, never a name the page set.
    m_strSetupFile = m_pDownload->writtenFile();
    if (m_strSetupFile.isEmpty())
        LOG_WARN("The download left no file of its own to install from");
    // A receiver may delete the install, or have it let the download go.
    const QPointer<Install> alive(this);
    setState(DOWNLOADED);
    if (!alive)
        return;
    LOG_TRACE("emitting install download done %1", m_pDownload && m_pDownload->isDownloaded());
    emit downloadDone(this);
    if (!alive)
        return;
    LOG_TRACE("emitted install download done %1", m_pDownload && m_pDownload->isDownloaded());
    if (m_pGame)
        Tracker::instance()->downloadFinished(m_pGame->getIdentifier().toUtf8(), trackerLocale(),
                                              quint64(getTrackerTotalSize()));
    deleteAndCleanupDownload();
    LOG_TRACE("done deleteAndCleanupDownload");
}

void Install::onResumedDownloadFailed()
{
    setState(DOWNLOADRESUMEFAILED);
}

void Install::onDownloadFailed(QString strMessage)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString reason = strMessage.isEmpty() ? m_strDownloadFailure : strMessage;
    // The log takes the download's own words where it has them (the
    // downloader's failure line), the user's text otherwise.
    const QString logged = strMessage.isEmpty() && m_pDownload && !m_pDownload->failureReason().isEmpty()
        ? m_pDownload->failureReason()
        : reason;
    // The page and the one box say which game's download failed, however
    // the download failed. The install's own resumptions that fail again
    // the same way (a publisher that has gone) log it once at ERROR.
    const QString text = downloadFailureText(reason, !m_pDownload || m_pDownload->failureResumable());
    const bool toldAlready = m_bRunResumedAutomatically && text == m_strFailureTold;
    m_strFailureTold = text;
    // A download without a reason of its own has logged what it knew (the
    // downloader's standard error); an ERROR line with nothing in it helps
    // nobody. A failure told already has had its ERROR line.
    if (logged.isEmpty())
        LOG_WARN("Install::onDownloadFailed without a reason from the download");
    else if (toldAlready)
        LOG_WARN("Install::onDownloadFailed again: %1", logged);
    else
        LOG_ERROR("Install::onDownloadFailed: %1", logged);
    // Resuming at once would fail the same way on a disk that is full or
    // cannot be written: the user's request resumes.
    if (m_pDownload && m_pDownload->failedOnDisk())
        m_bAutomaticResumptionsEnded = true;
    // An automatic resumption that failed as the one before it counts as one
    // without progress, however many bytes it wrote meanwhile.
    m_bFailedAsBefore = toldAlready;
    // The install starts over from what is on the disk, silently. A
    // download that goes on by itself is no failure for the page, which
    // would otherwise see one for a download that runs: the log has it.
    // Otherwise the page sees the failure, and the box asks the user to
    // start the download again, before anything starts. A failure met
    // inside the start-over has been told by itself.
    const State failedIn = m_iState;
    const QPointer<Install> alive(this);
    deleteAndCleanupDownload();
    const int failure = ++m_iDownloadFailures;
    startOver();
    if (!alive || failure != m_iDownloadFailures)
        return;
    if (resumeByItself()) {
        LOG_INFO("The download goes on by itself; the failure is not told to the page");
        return;
    }
    if (!alive || failure != m_iDownloadFailures)
        return;
    tellDownloadFailure(failedIn, text);
}

void Install::tellDownloadFailure(State failedIn, const QString &text)
{
    // The page saw the download in the state it failed in; the install keeps
    // what the disk holds (a paused download the user may resume).
    const State found = m_iState;
    const State foundPrevious = m_iPreviousState;
    m_iState = failedIn;
    // Receivers may delete the install.
    const QPointer<Install> alive(this);
    setState(DOWNLOADFAILED);
    if (!alive)
        return;
    m_iState = found;
    m_iPreviousState = foundPrevious;
    emit error(text);
    if (!alive)
        return;
    emit downloadFailed(this, text);
}

QString Install::downloadFailureText(const QString &reason, bool resumable)
{
    // Starting again gets no further when the server refused the file.
    QString text = resumable ? tr("download_of_0s0_failed_start_it_again_to_resume") : tr("download_of_0s0_failed");
    return withReason(text.replace(QLatin1String("0s0"), getName()), reason);
}

QString Install::withReason(QString text, const QString &reason)
{
    if (!reason.isEmpty())
        text += QLatin1Char('\n') + reason;
    return text;
}

void Install::onDownloadAborted()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_ERROR("Install::onDownloadAborted");
    onDownloadFailed(QStringLiteral("Aborted"));
}

void Install::deleteAndCleanupDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::deleteAndCleanupDownload");
    if (m_pDownload) {
        LOG_TRACE("Disconnect");
        // Every receiver: a download that reports again after its hand-back
        // reaches nobody.
        m_pDownload->disconnect();
        LOG_TRACE("Done disconnect");
        if (!DownloadRepository::instance()->del(m_pDownload)) {
            LOG_ERROR("DownloadRepository delete failed");
            delete m_pDownload;
        }
        m_pDownload = nullptr;
    }
    m_strDownloadFailure.clear();
    LOG_TRACE("done Install::deleteAndCleanupDownload");
}

void Install::processExternalSettingsFile()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Looking for settup file");
    if (!m_pGame || m_pGame->getDownloaderName().isEmpty()) {
        LOG_WARN("Not an external download, aborting");
        return;
    }
    const StringMultimap &source = GameRepository::instance()
                                       ->getGameListNode()
                                       .child("ExternalDownloads")
                                       .child(m_pGame->getDownloadUrl().toStdString());
    for (const std::string &url : source.values("url", false)) {
        const QString address = QString::fromStdString(url);
        // A "/" right after a backslash does not separate.
        int separator = address.size();
        do
            separator = address.lastIndexOf(QLatin1Char('/'), separator - 1);
        while (separator > 0 && address.at(separator - 1) == QLatin1Char('\\'));
        const QString leafName = address.mid(separator + 1);
        LOGN_TRACE(installDownloadLogger, "Got leaf name '%1'", leafName);
        // The name comes from the game list: one plain name in the download
        // folder, never a path out of it.
        if (!Platform::isPlainPathSegment(leafName))
            continue;
        const QString path = Settings::instance()->getDownloadDir() + QLatin1Char('/') + leafName;
        const QFileInfo file(path);
        LOG_DEBUG("Potential setup file '%1' size is %2", path, file.size());
        if (file.size() > kLargestSettingsFile)
            continue;
        // The rewrite ends the client on a file it cannot read or write.
        if (!file.isFile() || !file.isReadable() || !file.isWritable())
            continue;
        LOG_TRACE("Processing suspected settings file '%1'", path);
        TextReplacer replacer;
        replacer.addConst(QStringLiteral("instdir"),
                          Settings::instance()->getLocalInstallDirFE() + QLatin1Char('\\') + m_pGame->getName());
        replacer.replaceInFile(path);
        LOG_TRACE("Done processing suspected settings file '%1'", path);
        return;
    }
}
