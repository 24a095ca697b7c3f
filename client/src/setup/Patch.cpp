/*
 * Takes one game patch from its address to unpacked files: it downloads the archive, or uses one
 * fetched ahead, and gives it to a GamePatchSetup, passing both stages on as its own signals. fill
 * comes first, then startDownload, and startSetup once downloadDone has gone out, as the archive's
 * path is known only then. Listeners may clean the patch up from within a signal, so handlers hold
 * a HandlerDepth, and objects released while m_handlerDepth is above zero are left to deleteLater.
 */
#include "setup/Patch.h"

#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"
#include "download/UrlFileName.h"
#include "platform/PathSegment.h"
#include "settings/Settings.h"
#include "setup/GamePatchSetup.h"
#include "setup/HandlerDepth.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace {

// Given only by keepPrefetched, after the download has ended well, so the name itself stands for a
// complete archive.
const QString kPrefetchedSuffix = QStringLiteral(".prepatch");
// The names an HTTP download and the background remover give their files.
const QString kPartialSuffix = QStringLiteral(".tmp");
const QString kReserveSuffix = QStringLiteral(".reserve");
const QString kRemovalSuffix = QStringLiteral(".DEAD");

} // namespace

// Has no QObject parent, so its creator has to see to its deletion.
Patch::Patch() : QObject(nullptr) {}

QString Patch::prefetchedFolder()
{
    return Settings::instance()->getDownloadDir();
}

// A pre-patch and the regular patch of its version meet through this path, so both need the same
// download identifier.
QString Patch::prefetchedPath(const QString &downloadIdentifier)
{
    return prefetchedFolder() + QLatin1Char('/') + Platform::toPlainPathSegment(downloadIdentifier)
           + kPrefetchedSuffix;
}

// Reads the version out of a file name, or gives nothing for a file not made for a patch of this
// game. With the prefix "abcpatch", "abcpatch12.prepatch.DEAD" loses its last suffix and gives 12,
// "abcpatch12_data.zip.tmp" gives 12 as well, and "abcpatch12.zip" gives nothing.
std::optional<quint32> Patch::leftOverVersion(const QString &fileName, const QString &gameIdentifier)
{
    // The download identifier of a patch: the game, "patch", the version.
    const QString prefix = Platform::toPlainPathSegment(gameIdentifier + QStringLiteral("patch"));
    if (!fileName.startsWith(prefix))
        return std::nullopt;
    int end = prefix.size();
    while (end < fileName.size() && fileName.at(end).isDigit())
        ++end;
    bool isNumber = false;
    const quint32 version = fileName.midRef(prefix.size(), end - prefix.size()).toUInt(&isNumber);
    // Fails when no digit follows the prefix and when the number does not fit 32 bits, as with
    // 4294967296.
    if (!isNumber)
        return std::nullopt;
    // The background remover renames a file before it removes it.
    QStringRef rest = fileName.midRef(end);
    if (rest.endsWith(kRemovalSuffix))
        rest.chop(kRemovalSuffix.size());
    // A pre-fetched archive, or the partial and reserve files of the patch's
    // download ("<identifier>_<name>").
    const bool made = rest == kPrefetchedSuffix
                      || (rest.startsWith(QLatin1Char('_'))
                          && (rest.endsWith(kPartialSuffix) || rest.endsWith(kReserveSuffix)));
    return made ? std::optional<quint32>(version) : std::nullopt;
}

Patch::~Patch()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("~Patch");
    cleanup();
}

// Has to run before startDownload, which takes the address and identifier from here. It leaves the
// status and any running download as they are.
void Patch::fill(const PatchSpec &spec)
{
    m_url = spec.url;
    m_fileName = spec.fileName;
    m_text = spec.text;
    m_size = spec.size;
    m_version = spec.version;
    m_pre = spec.pre;
    m_incremental = spec.incremental;
    m_downloadIdentifier = spec.downloadIdentifier;
    m_targetFolder = spec.targetFolder;
    m_gameIdentifier = spec.gameIdentifier;
    m_logContext.setName(m_gameIdentifier);
}

void Patch::pause()
{
    Logging::ObjectNDC ndc(m_logContext);
    // The empty reason: resumeAll("") resumes it with every other download.
    if (m_pDownload)
        m_pDownload->pause(QString(""));
}

// Like pause, does nothing without a download, which is also the case while a pre-fetched archive
// is used.
void Patch::resume()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_pDownload)
        m_pDownload->resume();
}

void Patch::startDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    // Without an identifier the path would not belong to one particular patch, so no pre-fetched
    // file is looked for.
    if (!m_downloadIdentifier.isEmpty() && usePrefetched())
        return;
    DownloadHttp *download =
        DownloadRepository::instance()->createDownload<DownloadHttp>(m_url, m_downloadIdentifier);
    if (!download)
        return;
    m_pDownload = download;
    // Opens the way for one end result of this download; see takeDownloadEnd.
    m_downloadEnded = false;
    // Archives of different games and versions often share the last part of
    // their address; each gets a file of its own.
    const QString urlName = fileNameFromUrl(QUrl(m_url));
    if (!urlName.isEmpty())
        download->setLocalName(Platform::toPlainPathSegment(m_downloadIdentifier + QLatin1Char('_') + urlName));
    // Connected before the start, so that a signal sent from within start() is not missed.
    connectDownload();
    LOG_INFO("Downloading patch '%1'", m_url);
    m_pDownload->start();
}

// Needs m_archivePath from the download stage. The setup is connected before it can report
// anything, and its paths are set before prepare, which hands them to the unpacking thread.
void Patch::startSetup()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Patch::startSetup");
    m_pSetup = new GamePatchSetup(m_gameIdentifier);
    connectSetup();
    m_pSetup->setExeWithPath(m_archivePath);
    m_pSetup->setInstallPath(m_targetFolder);
    m_pSetup->prepare();
    // A refused start has reported its error; without a failure the sequence
    // would wait for this patch for ever.
    if (!m_pSetup->start())
        failSetup();
}

// Can be called repeatedly and at any stage: each release returns at once when its pointer is
// already null.
void Patch::cleanup()
{
    Logging::ObjectNDC ndc(m_logContext);
    releaseDownload();
    releaseSetup();
}

void Patch::releaseDownload()
{
    if (!m_pDownload)
        return;
    DownloadHttp *download = m_pDownload;
    // Cleared before the deletion, so that a call coming back here meanwhile finds nothing to
    // release a second time.
    m_pDownload = nullptr;
    // The repository defers its deletion; one not filed is deleted here.
    if (DownloadRepository::instance()->del(download))
        return;
    // Within a handler the download may be the very object whose signal is being delivered, and
    // deleting it there would pull it away from under its own call.
    if (m_handlerDepth > 0)
        download->deleteLater();
    else
        delete download;
}

void Patch::releaseSetup()
{
    if (!m_pSetup)
        return;
    // Cut off first, since cleanup waits for the unpacking thread and nothing it still reports
    // should reach this patch.
    disconnectSetup();
    GamePatchSetup *setup = m_pSetup;
    m_pSetup = nullptr;
    setup->cleanup();
    LOG_TRACE("deleting m_pSetup");
    if (m_handlerDepth > 0)
        setup->deleteLater();
    else
        delete setup;
}

// A complete archive fetched ahead as a pre-patch stands in for the
// download: its name says it was complete as served, and the list's size,
// when it gives one, must match as well.
bool Patch::usePrefetched()
{
    const QString path = prefetchedPath(m_downloadIdentifier);
    const QFileInfo file(path);
    if (!file.isFile())
        return false;
    // A size of 0 or less means the list gives none, and the file passes. With 1000 listed and 900
    // on disk, the file is removed and startDownload goes on to fetch the archive.
    if (m_size > 0 && file.size() != m_size) {
        // Never of use: the download that follows makes a file of its own.
        LOG_WARN("Removing the pre-fetched archive '%1': %2 bytes, the list says %3", path, file.size(), m_size);
        QFile::remove(path);
        return false;
    }
    LOG_INFO("Using the pre-fetched archive '%1'", path);
    m_archivePath = path;
    m_downloadEnded = false;
    // As a download would: its signals come after the start has returned.
    QMetaObject::invokeMethod(this, &Patch::onPrefetchedReady, Qt::QueuedConnection);
    return true;
}

// Plays the part of a download that starts and ends at once, so listeners get the same two signals
// in the same order. The patch may be gone after the first one, hence the check before any member
// is used again.
void Patch::onPrefetchedReady()
{
    HandlerDepth depth(m_handlerDepth);
    const QPointer<Patch> alive(this);
    m_status = DOWNLOADING;
    emit started(this);
    if (alive && takeDownloadEnd()) {
        m_status = DOWNLOADED;
        emit downloadDone(this);
    }
}

// A complete pre-patch archive is kept under a name that says so, for the
// regular patch of its version.
void Patch::keepPrefetched()
{
    const QString kept = prefetchedPath(m_downloadIdentifier);
    // The rename does not replace an existing file, so an older archive has to go first. If the
    // rename fails, m_archivePath still names the file where the download left it.
    QFile::remove(kept);
    if (QFile::rename(m_archivePath, kept))
        m_archivePath = kept;
}

// True for the first caller only, until the next start resets the flag. A download that reports
// done and then failed, or done twice, is thus passed on once.
bool Patch::takeDownloadEnd()
{
    if (m_downloadEnded)
        return false;
    m_downloadEnded = true;
    return true;
}

// Shared by a refused start and a failed unpacking, so listeners see the same status and signal
// for both. The setup object stays until cleanup.
void Patch::failSetup()
{
    m_status = SETUPFAILED;
    emit failed(this);
}

void Patch::connectDownload()
{
    if (!m_pDownload)
        return;
    connect(m_pDownload, &Download::downloadStarted, this, &Patch::onDownloadStarted);
    connect(m_pDownload, &Download::downloadPaused, this, &Patch::onDownloadPaused);
    connect(m_pDownload, &Download::downloadResumed, this, &Patch::onDownloadResumed);
    connect(m_pDownload, &Download::progress, this, &Patch::onDownloadProgress);
    connect(m_pDownload, &Download::downloadDone, this, &Patch::onDownloadDone);
    connect(m_pDownload, &Download::downloadFailed, this, &Patch::onDownloadFailed);
    connect(m_pDownload, &Download::error, this, &Patch::onError);
}

void Patch::disconnectDownload()
{
    if (!m_pDownload)
        return;
    disconnect(m_pDownload, &Download::downloadStarted, this, &Patch::onDownloadStarted);
    disconnect(m_pDownload, &Download::downloadPaused, this, &Patch::onDownloadPaused);
    disconnect(m_pDownload, &Download::downloadResumed, this, &Patch::onDownloadResumed);
    disconnect(m_pDownload, &Download::progress, this, &Patch::onDownloadProgress);
    disconnect(m_pDownload, &Download::downloadDone, this, &Patch::onDownloadDone);
    disconnect(m_pDownload, &Download::error, this, &Patch::onError);
}

void Patch::connectSetup()
{
    if (!m_pSetup)
        return;
    connect(m_pSetup, &Setup::started, this, &Patch::onSetupStarted);
    connect(m_pSetup, &Setup::progress, this, &Patch::onSetupProgress);
    connect(m_pSetup, &Setup::done, this, &Patch::onSetupDone);
    connect(m_pSetup, &Setup::setupFileRemoved, this, &Patch::onSetupFileRemoved);
    connect(m_pSetup, &Setup::failed, this, &Patch::onSetupFailed);
    connect(m_pSetup, &Setup::error, this, &Patch::onError);
}

void Patch::disconnectSetup()
{
    if (!m_pSetup)
        return;
    disconnect(m_pSetup, &Setup::started, this, &Patch::onSetupStarted);
    disconnect(m_pSetup, &Setup::progress, this, &Patch::onSetupProgress);
    disconnect(m_pSetup, &Setup::done, this, &Patch::onSetupDone);
    disconnect(m_pSetup, &Setup::setupFileRemoved, this, &Patch::onSetupFileRemoved);
    disconnect(m_pSetup, &Setup::failed, this, &Patch::onSetupFailed);
    disconnect(m_pSetup, &Setup::error, this, &Patch::onError);
}

// Here and in the handlers below, the status changes before the signal goes out, so that a
// listener asking for it gets the new one.
void Patch::onDownloadStarted()
{
    HandlerDepth depth(m_handlerDepth);
    m_status = DOWNLOADING;
    emit started(this);
}

void Patch::onDownloadPaused()
{
    HandlerDepth depth(m_handlerDepth);
    m_status = PAUSED;
    emit paused(this);
}

void Patch::onDownloadResumed()
{
    HandlerDepth depth(m_handlerDepth);
    m_status = DOWNLOADING;
    emit resumed(this);
}

void Patch::onDownloadProgress(float fProgress, int iBytesPerSec, int iETA)
{
    HandlerDepth depth(m_handlerDepth);
    emit downloadProgress(fProgress, iBytesPerSec, iETA);
}

void Patch::onDownloadDone()
{
    if (!takeDownloadEnd())
        return;
    HandlerDepth depth(m_handlerDepth);
    // Settled before downloadDone goes out, because a listener may call startSetup straight from
    // that signal.
    m_archivePath = m_pDownload ? m_pDownload->getDownloadedFilePath() : QString();
    // Only a pre-patch is renamed; a regular archive keeps its download name, as it is about to be
    // unpacked.
    if (m_pre && !m_archivePath.isEmpty())
        keepPrefetched();
    m_status = DOWNLOADED;
    emit downloadDone(this);
}

void Patch::onDownloadFailed()
{
    if (!takeDownloadEnd())
        return;
    HandlerDepth depth(m_handlerDepth);
    m_status = DOWNLOADFAILED;
    emit failed(this);
}

// The archive is now in the unpacking's hands, so the download is given up. One still filed with
// this path would count as live in GamePatchSetup::onUnZipDone, and the archive would not be
// removed.
void Patch::onSetupStarted()
{
    HandlerDepth depth(m_handlerDepth);
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Patch::onSetupStarted");
    disconnectDownload();
    releaseDownload();
    m_status = SETUPSTARTED;
    emit setupStarted(this);
}

void Patch::onSetupProgress(float fPercent)
{
    HandlerDepth depth(m_handlerDepth);
    emit setupProgress(fPercent);
}

// The archive still exists at this point. A listener that cleans up here gets no setupFileRemoved
// later, since the setup's signals are cut.
void Patch::onSetupDone()
{
    HandlerDepth depth(m_handlerDepth);
    m_status = DONE;
    emit done(this);
}

void Patch::onSetupFileRemoved()
{
    HandlerDepth depth(m_handlerDepth);
    emit setupFileRemoved(this);
}

void Patch::onSetupFailed()
{
    HandlerDepth depth(m_handlerDepth);
    failSetup();
}

// Serves download and setup alike and passes on the text only; the status changes with the failure
// signal, not here.
void Patch::onError(QString strMsg)
{
    HandlerDepth depth(m_handlerDepth);
    emit error(strMsg);
}
