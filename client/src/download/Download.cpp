/*
 * Carries one download through its states, from the start through pause and resume to one of three
 * ends, and leaves the transfer itself to derived classes. Calls such as start() and pause() ask
 * by emitting a signal; the machine changes state on it, and entering the new state calls
 * tryStart(), tryPause() or tryResume(), whose answering signal moves the machine on. This needs a
 * running event loop. Once start() has been called, the setters for the address, folder and names
 * refuse changes.
 */
#include "download/Download.h"

#include "core/GlobalStatus.h"
#include "download/FinalState.h"
#include "download/State.h"
#include "download/TransferFigures.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFileInfo>

Download::Download(QObject *parent)
    : StateMachine(parent), m_statusProcessId(GlobalStatus::NoProcess)
{
    LOG_TRACE("Download() %1", Logging::pointerText(this));
    // No identifier is set yet, so this picks the general folder from the settings, not a game's.
    resetDownloadDir();

    m_started = addState(QStringLiteral("started"), nullptr);
    m_tryStart = addState(QStringLiteral("tryStart"), nullptr);
    m_downloading = addState(QStringLiteral("downloading"), nullptr);
    m_tryPause = addState(QStringLiteral("tryPause"), nullptr);
    m_paused = addState(QStringLiteral("paused"), nullptr);
    m_tryResume = addState(QStringLiteral("tryResume"), nullptr);
    m_failed = addFinalState(QStringLiteral("failed"), nullptr);
    m_aborted = addFinalState(QStringLiteral("aborted"), nullptr);
    m_downloaded = addFinalState(QStringLiteral("downloaded"), nullptr);

    // Signal texts rather than member pointers, so that the transitions carry
    // the same signatures a script passes to State::removeTransition.
    const auto move = [this](State *from, const char *signal, QAbstractState *to) {
        static_cast<QState *>(from)->addTransition(this, signal, to);
    };
    move(m_started, SIGNAL(tryingToStart()), m_tryStart);
    move(m_tryStart, SIGNAL(downloadStarted()), m_downloading);
    move(m_tryStart, SIGNAL(downloadFailed()), m_failed);
    move(m_downloading, SIGNAL(downloadFailed()), m_failed);
    move(m_downloading, SIGNAL(downloadDone()), m_downloaded);
    move(m_downloading, SIGNAL(downloadAborted()), m_aborted);
    move(m_downloading, SIGNAL(tryingToPause()), m_tryPause);
    move(m_tryPause, SIGNAL(downloadFailed()), m_failed);
    move(m_tryPause, SIGNAL(downloadPaused()), m_paused);
    move(m_paused, SIGNAL(tryingToResume()), m_tryResume);
    move(m_paused, SIGNAL(downloadAborted()), m_aborted);
    move(m_tryResume, SIGNAL(downloadResumed()), m_downloading);

    connect(m_started, &QState::entered, this, &Download::asyncFix);
    connect(m_downloaded, &QState::entered, this, &Download::setDone);
    connect(m_failed, &QState::entered, this, &Download::setFailed);
    connect(m_tryStart, &QState::entered, this, &Download::tryStart);
    connect(m_tryPause, &QState::entered, this, &Download::tryPause);
    connect(m_tryResume, &QState::entered, this, &Download::tryResume);

    setInitialState(m_started);
    // This only schedules the entry into "started", so a derived constructor can still connect to
    // that state's entered signal, as DownloadExternal does.
    QStateMachine::start();
    LOG_TRACE("Started state machine with initial state count %1", currentConfiguration().size());
}

Download::~Download()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("~Download %1", Logging::pointerText(this));
}

Download::Type Download::getDownloadType()
{
    return UNSET;
}

QString Download::getIdentifier()
{
    return m_identifier;
}

void Download::setIdentifier(QString identifier)
{
    // The identifier names the game's folders.
    if (!mayChangeTarget("identifier"))
        return;
    m_identifier = identifier;
}

QString Download::getUrl()
{
    return m_url;
}

void Download::setUrl(QString url)
{
    if (!mayChangeTarget("address"))
        return;
    m_url = url;
}

bool Download::initDownload()
{
    return true;
}

// Asks the machine itself, so there is no separate state flag to keep in step. Until the event
// loop has entered "started", the answer is false for every state.
bool Download::holds(QAbstractState *state)
{
    return configuration().contains(state);
}

bool Download::isStarted()
{
    // Neither "started" nor "tryStart" counts: the start has not been answered yet.
    return holds(m_downloading) || holds(m_paused) || holds(m_downloaded) || holds(m_aborted)
        || holds(m_failed) || holds(m_tryPause) || holds(m_tryResume);
}

bool Download::isDownloading()
{
    return holds(m_downloading);
}

bool Download::isPaused()
{
    return holds(m_paused);
}

bool Download::isDownloaded()
{
    const bool downloaded = holds(m_downloaded);
    LOG_TRACE("isDownloaded returning %1", downloaded);
    return downloaded;
}

bool Download::isFailed()
{
    return holds(m_failed);
}

void Download::deleteFiles() {}

QString Download::getDownloadDir()
{
    return m_downloadDir;
}

void Download::overrideDownloadDir(QString path)
{
    if (!mayChangeTarget("folder"))
        return;
    m_downloadDir = path;
}

// Setting an identifier does not move the folder by itself: call this after setIdentifier() and
// before start() to get the game's own folder.
void Download::resetDownloadDir()
{
    if (!mayChangeTarget("folder"))
        return;
    m_downloadDir = m_identifier.isEmpty()
        ? Settings::instance()->getDownloadDir()
        : Settings::instance()->getDownloadDirForGame(m_identifier);
}

QString Download::getDownloadFileName()
{
    return m_destFileName;
}

QString Download::getDestFileName()
{
    return m_destFileName;
}

void Download::setDestFileName(QString destFileName)
{
    if (!mayChangeTarget("file name"))
        return;
    m_destFileName = destFileName;
}

bool Download::mayChangeTarget(const char *what)
{
    // start() sets this flag and no method here clears it, so the refusal also holds while the
    // download is paused and after it has ended.
    if (!m_isStarted)
        return true;
    LOG_WARN("Refusing a change of the %1 of download '%2' after it has started",
             QString::fromLatin1(what), m_identifier);
    return false;
}

// Sets the file name directly, past the check in setDestFileName(), so a derived class can still
// name its file after the start. Cleaning both paths lets writtenFile() compare them as text:
// folder "/d/./g/" with "a/b.bin" gives "/d/g" and "/d/g/a/b.bin", while "../x" gives "/d/x",
// which is outside the folder.
void Download::recordWrittenFile(const QString &folder, const QString &relativePath)
{
    m_writtenFolder = QDir::cleanPath(folder);
    m_writtenPath = QDir::cleanPath(folder + QLatin1Char('/') + relativePath);
    m_destFileName = m_writtenPath;
}

QString Download::writtenFile()
{
    if (m_writtenFolder.isEmpty() || !QDir::isAbsolutePath(m_writtenFolder))
        return QString();
    // The closing slash keeps a sibling folder from matching: "/d/g2/x" starts with "/d/g" but not
    // with "/d/g/".
    const QString prefix = m_writtenFolder + QLatin1Char('/');
    // Cleaned already: a ".." that climbed out of the folder shows as a path
    // outside it.
    if (!m_writtenPath.startsWith(prefix))
        return QString();
    const QStringList parts = m_writtenPath.mid(prefix.size()).split(QLatin1Char('/'));
    QString path = m_writtenFolder;
    // Looks at each step below the folder in turn, for "a/b.bin" first "/d/g/a" and then
    // "/d/g/a/b.bin", because a link in the middle would lead elsewhere while the text of the path
    // still fits. The folder itself is not examined.
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        const QFileInfo entry(path);
        if (part == QLatin1String("..") || entry.isSymLink()) {
            LOG_WARN("The written file %1 is reached through %2; not taken", m_writtenPath, path);
            return QString();
        }
    }
    // isFile() follows links, so it can only stand for the file itself after the walk above has
    // ruled them out.
    if (!QFileInfo(m_writtenPath).isFile()) {
        LOG_WARN("The written file %1 is no regular file now; not taken", m_writtenPath);
        return QString();
    }
    return m_writtenPath;
}

bool Download::getOverrideExisting()
{
    return m_overrideExisting;
}

void Download::setOverrideExisting(bool overrideExisting)
{
    m_overrideExisting = overrideExisting;
}

float Download::getProgress()
{
    LOG_DEBUG("getProgress");
    return m_progress;
}

qint64 Download::getDownloadedBytes()
{
    LOG_DEBUG("getDownloadedBytes");
    return m_downloadedBytes;
}

qint64 Download::getDownloaded()
{
    LOG_DEBUG("getDownloaded");
    return getDownloadedBytes();
}

qint64 Download::getSize()
{
    return m_size;
}

int Download::getBytesPerSecond()
{
    LOG_DEBUG("getBytesPerSecond");
    return m_bytesPerSecond;
}

int Download::getBytesPerSecondUp()
{
    LOG_DEBUG("getBytesPerSecondUp");
    return m_bytesPerSecondUp;
}

int Download::getBps()
{
    LOG_DEBUG("getBps");
    return getBytesPerSecond();
}

float Download::getP2PRatio()
{
    LOG_DEBUG("getP2PRatio");
    return 0;
}

QString Download::getPauseReason()
{
    LOG_DEBUG("getPauseReason");
    return m_pauseReason;
}

void Download::start()
{
    Logging::ObjectNDC ndc(m_logContext);
    // A download whose kind names its file later says which game it is for.
    if (m_destFileName.isEmpty())
        LOG_INFO("Starting download for game '%1', its file not named yet", getIdentifier());
    else
        LOG_INFO("Starting download of '%1'", m_destFileName);
    // Set before the signal: if the machine has not entered "started" yet, the signal is lost and
    // asyncFix() relies on this flag to repeat it.
    m_isStarted = true;
    emit tryingToStart();
    LOG_TRACE("Emitted tryingToStart");
}

void Download::pause(QString reason)
{
    Logging::ObjectNDC ndc(m_logContext);
    // A paused download that could not go on would be of no use, so the request becomes an abort
    // and no pause reason is stored.
    if (!isResumable()) {
        LOG_WARN("pause() called but download is not resumable. Aborting download instead.");
        abort();
        return;
    }
    LOG_INFO("Pausing download of '%1'", m_destFileName);
    // Stored before the signal, so that a slot called by it already reads the new reason.
    m_pauseReason = reason;
    emit tryingToPause();
}

void Download::resume()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Resuming download of '%1'", m_destFileName);
    emit tryingToResume();
}

void Download::abort()
{
    LOG_INFO("Aborting download of '%1'", m_destFileName);
    // The derived class lets go of its transfer first; listeners hear of the abort after that call
    // has returned.
    abortDownload();
    emit downloadAborted();
}

void Download::asyncFix()
{
    // A start() before the machine entered "started" found no state to move;
    // it is repeated now.
    LOG_TRACE("asyncFix m_isStarted: %1 %2", m_isStarted, Logging::pointerText(this));
    if (m_isStarted) {
        LOG_TRACE("asyncFix started");
        emit tryingToStart();
    }
}

void Download::updateProgress(qint64 downloaded)
{
    // The value -1 marks the first report; later ones carry the milliseconds since the one before,
    // as restart() returns them and begins anew.
    qint64 elapsedMs = -1; // no earlier report to measure from
    if (m_lastProgressReport.isValid())
        elapsedMs = m_lastProgressReport.restart();
    else
        m_lastProgressReport.start();
    // Taken before the stored count is overwritten. With 1000 bytes stored, a size of 9000 and a
    // report of 5000 after 2000 ms, transferFigures() gets 4000 new bytes, 2000 ms and 4000 bytes
    // left.
    const qint64 delta = downloaded - m_downloadedBytes;
    m_downloadedBytes = downloaded;
    m_progress = progressShare(downloaded, m_size);
    const TransferFigures figures = transferFigures(delta, elapsedMs, m_size - downloaded);
    emit progress(m_progress, figures.bytesPerSecond, figures.secondsRemaining);
}

const char *Download::diskFullKey(bool continued)
{
    // QT_TR_NOOP only marks the key for the translation tools and returns it as it is; the caller
    // still has to pass it to tr().
    return continued ? QT_TR_NOOP("download_resume_failed_not_enough_diskspace")
                     : QT_TR_NOOP("download_start_failed_not_enough_diskspace");
}

const char *Download::diskFilledKey()
{
    return QT_TR_NOOP("download_failed_disk_filled");
}

bool Download::isRefusalStatus(int status)
{
    // A 4xx answer counts as final, except 408 (timeout) and 429 (too many requests), which may
    // pass with time. So 404 gives true, while 429, 503 and the 0 that DownloadExternal uses for
    // "no status" give false, and it then marks the failure as resumable.
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

void Download::setDone()
{
    LOG_TRACE("setDone");
    // The same signal brought the machine here, so a listener can hear it twice; by now
    // isDownloaded() is true. No transition leaves this state, so the repeat moves nothing.
    emit downloadDone();
    emit downloadFinished(true);
}

void Download::setFailed()
{
    LOG_TRACE("setFailed");
    emit downloadFailed();
    // Success and failure both end in downloadFinished, told apart by its argument. Entering
    // "aborted" calls no such slot, so an abort is announced by downloadAborted alone.
    emit downloadFinished(false);
}
