#include "setup/Setup.h"

#include "process/BigFileRemoverThread.h"
#include "process/ProgramRefusalText.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

namespace {

// The wait for the log is a fixed delay, independent of the poll interval.
constexpr int kLogWaitRetryMs = 250;
constexpr int kWaitLimit = 200;

} // namespace

Setup::Setup() : QObject(nullptr) {}

Setup::~Setup()
{
    Setup::cleanup();
}

void Setup::prepare()
{
    Logging::ObjectNDC ndc(m_logContext);
    m_iState = NONE;
    m_iPrevState = NONE;
    m_iPollInterval = 250;
    m_iWaitCounter = 0;
    m_iWaitLimit = kWaitLimit;
    m_processStarter.setParent(this);
    // A child of the installer that cannot be ended is the user's to know.
    connect(&m_processStarter, &ProcessStarter::error, this, &Setup::error, Qt::UniqueConnection);
}

void Setup::setState(int iState)
{
    if (iState == m_iState)
        return;
    m_iPrevState = m_iState;
    m_iState = iState;
}

void Setup::setExeWithPath(QString strExeWithPath)
{
    if (!strExeWithPath.isEmpty())
        m_strExeWithPath = strExeWithPath;
}

void Setup::setInstallPath(QString strAbsolutePath)
{
    if (!strAbsolutePath.isEmpty())
        m_strInstallPath = strAbsolutePath;
}

QString Setup::getInstallPath()
{
    return m_strInstallPath;
}

float Setup::getProgress()
{
    return m_fProgress;
}

void Setup::setLogPath(const QString &strPath)
{
    m_strLogPath = strPath;
    m_logFile.close();
    m_logFile.setFileName(strPath);
}

void Setup::setWaitQuestionForTests(int iWaitLimit, std::function<bool()> answer)
{
    m_iWaitLimit = iWaitLimit;
    m_iWaitCounter = 0;
    m_testAnswer = std::move(answer);
}

bool Setup::createInfFile()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_strInfPath.isEmpty()) {
        setState(NOINFFILE);
        emit error(tr("no_inf_file_specified"));
        return false;
    }
    if (m_strInstallPath.isEmpty())
        return false;
    // A line break in the path would add keys of its own to the installer's
    // settings.
    if (m_strInstallPath.contains(QLatin1Char('\r')) || m_strInstallPath.contains(QLatin1Char('\n'))) {
        LOG_ERROR("Install path holds a line break: %1", m_strInstallPath);
        setState(INFFILEFAILED);
        emit error(tr("could_not_create_inf_file"));
        return false;
    }
    QFile inf(m_strInfPath);
    if (!inf.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        setState(INFFILEFAILED);
        emit error(tr("could_not_create_inf_file"));
        return false;
    }
    QTextStream stream(&inf);
    stream.setCodec("UTF-8");
    stream << "[Setup]\r\n"
           << "Group=Velmorine Live\r\n"
           << "Dir=" << m_strInstallPath << "\r\n";
    stream.flush();
    inf.close();
    return true;
}

bool Setup::startObserveLog()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_bRunEnded || m_iState != STARTING || m_strLogPath.isEmpty())
        return false;
    m_logFile.setFileName(m_strLogPath);
    if (m_logFile.exists()) {
        setState(RUNNING);
        emit started();
        observeLog();
        return true;
    }
    ++m_iWaitCounter;
    if (m_iWaitCounter < m_iWaitLimit) {
        QTimer::singleShot(kLogWaitRetryMs, this, [this] { startObserveLog(); });
        return false;
    }
    m_iWaitCounter = 0;
    const QPointer<Setup> alive(this);
    const bool keepWaiting = askToKeepWaiting();
    // The run may have ended while the question was open: its verdict stands.
    if (!alive || m_bRunEnded)
        return false;
    if (keepWaiting)
        QTimer::singleShot(kLogWaitRetryMs, this, [this] { startObserveLog(); });
    else
        setState(FAILED);
    return false;
}

bool Setup::askToKeepWaiting()
{
    if (m_testAnswer)
        return m_testAnswer();
    QMessageBox box(QApplication::activeWindow());
    box.setIcon(QMessageBox::Question);
    box.setWindowIcon(QIcon(QStringLiteral(":/VelmorineLive/appicon")));
    box.setWindowTitle(tr("request_is_pending"));
    box.setText(tr("do_you_want_to_continue_waiting_for_installation_to_start"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    m_pWaitQuestion = &box;
    return box.exec() == QMessageBox::Yes;
}

void Setup::endRun()
{
    m_bRunEnded = true;
    disconnectProcessStarter();
    m_iWaitCounter = 0;
    // The question is moot once the installer has ended; nobody has to answer it.
    if (m_pWaitQuestion)
        m_pWaitQuestion->reject();
}

void Setup::observeLog()
{
    if (m_bRunEnded || m_iState == REMOVINGSETUPFILE || m_iState == SETUPFILEREMOVED)
        return;
    const qint64 size = m_logFile.exists() ? m_logFile.size() : 0;
    if (size < m_iExpectedLogSize) {
        m_fProgress = float(size) / float(m_iExpectedLogSize);
        emit progress(m_fProgress);
        QTimer::singleShot(m_iPollInterval, this, &Setup::observeLog);
    }
}

void Setup::disconnectProcessStarter()
{
    disconnect(&m_processStarter, &ProcessStarter::processStarted, this, &Setup::startObserveLog);
    disconnect(&m_processStarter, &ProcessStarter::processFinished, this, &Setup::onFinished);
    disconnect(&m_processStarter, &ProcessStarter::processError, this, &Setup::onSetupError);
}

bool Setup::checkSetupFile()
{
    // Each kind of setup translates its texts in its own class's context.
    const char *context = metaObject()->className();
    if (m_strExeWithPath.isEmpty()) {
        setState(FILENOTSPECIFIED);
        emit error(QCoreApplication::translate(context, "setup_file_was_not_specified"));
        return false;
    }
    if (!QFile::exists(m_strExeWithPath)) {
        setState(FILENOTFOUND);
        emit error(QCoreApplication::translate(context, "setup_file_was_not_found"));
        return false;
    }
    return true;
}

void Setup::launchSetupFile()
{
    connect(&m_processStarter, &ProcessStarter::processStarted, this, &Setup::startObserveLog);
    connect(&m_processStarter, &ProcessStarter::processFinished, this, &Setup::onFinished);
    connect(&m_processStarter, &ProcessStarter::processError, this, &Setup::onSetupError);
    m_bRunEnded = false;
    // Only this run's log shows that it started: one left by an earlier run
    // (a failed one keeps its log) would pass an installer that ends at once
    // without writing for one that was installing.
    if (!m_strLogPath.isEmpty() && QFile::exists(m_strLogPath) && !QFile::remove(m_strLogPath))
        LOG_WARN("Couldn't remove the log of an earlier run: %1", m_strLogPath);
    setState(STARTING);
    LOG_TRACE("Starting process %1", m_strExeWithPath);
    // Not deleting the process with the starter: that would kill the installer.
    m_processStarter.startAsync(QLatin1Char('"') + m_strExeWithPath + QLatin1Char('"'),
                                m_setupParameters, false);
    LOG_TRACE("Started process %1", m_strExeWithPath);
}

void Setup::onFinished(int iExitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitStatus)
    Logging::ObjectNDC ndc(m_logContext);
    // A notice already queued when the run ended (a crash, then its end).
    if (m_bRunEnded)
        return;
    endRun();
    LOG_TRACE("onFinished (exitCode: %1)", iExitCode);
    if (!reportStartSeenAtEnd())
        return;
    if (iExitCode == 0) {
        const QPointer<Setup> alive(this);
        emit done();
        if (!alive)
            return;
        removeInfAndLog();
        // A setup file already gone has nothing left to remove; the run
        // must not stay in STARTING or RUNNING.
        if (m_strExeWithPath.isEmpty() || !QFile::exists(m_strExeWithPath))
            setState(SETUPFILEREMOVED);
        else
            startRemoveSetupFileThread();
        return;
    }
    // The installer's own reason (a full disk, a cancel) shows only in its code.
    LOG_WARN("Setup ended with exit code %1", iExitCode);
    setState(FAILED);
    reportFailure(iExitCode == 1 ? tr("setup_failed_to_initialize_or_crashed")
                                 : tr("setup_failed_with_exit_code_0s0")
                                       .replace(QStringLiteral("0s0"), QString::number(iExitCode)));
}

void Setup::onSetupError(QProcess::ProcessError processError)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_ERROR("Setup Error: %1", int(processError));
    // Other errors leave the installer running: its end gives the verdict.
    if (m_bRunEnded || (processError != QProcess::FailedToStart && processError != QProcess::Crashed))
        return;
    endRun();
    // The files go before the verdict: a receiver may delete this setup.
    removeInfAndLog();
    QString text;
    if (processError == QProcess::FailedToStart) {
        if (QFile::exists(m_strExeWithPath)) {
            setState(FILECORRUPTED);
            // A file refused to run says why, as a download's failure does.
            // One refused because others may change it is not corrupt: a new
            // download would land in the same place.
            const Platform::ProgramRefusal refusal = m_processStarter.refusal();
            text = ProgramRefusalText::othersMayChange(refusal) ? tr("setup_was_not_started")
                                                                : tr("setup_file_is_corrupted");
            if (!refusal.reason.isEmpty())
                text += QLatin1Char('\n') + ProgramRefusalText::of(refusal);
        } else {
            setState(FILENOTFOUND);
            text = tr("setup_file_could_not_be_found");
        }
    } else {
        // A crash: the finish notice is cut off above; without a verdict here the
        // owner would wait for the run for ever.
        setState(FAILED);
        text = tr("setup_failed_to_initialize_or_crashed");
    }
    reportFailure(text);
}

bool Setup::reportStartSeenAtEnd()
{
    // A quick installer writes its log and ends between two looks for it:
    // it has run all the same, and its owner hears so before the verdict.
    if (m_iState != STARTING || m_strLogPath.isEmpty() || !QFile::exists(m_strLogPath))
        return true;
    setState(RUNNING);
    const QPointer<Setup> alive(this);
    emit started();
    return !alive.isNull();
}

void Setup::reportFailure(const QString &strText)
{
    const QPointer<Setup> alive(this);
    emit error(strText);
    if (alive)
        emit failed();
}

void Setup::removeInfAndLog()
{
    if (!m_strInfPath.isEmpty())
        QFile::remove(m_strInfPath);
    if (!m_strLogPath.isEmpty())
        QFile::remove(m_strLogPath);
}

void Setup::startRemoveSetupFileThread()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_strExeWithPath.isEmpty() || !QFile::exists(m_strExeWithPath))
        return;
    setState(REMOVINGSETUPFILE);
    BigFileRemoverThread *remover = BigFileRemoverThread::instance();
    // The remover reports every file it removes, other setups' too: one
    // connection however often this setup runs, held until its own file's
    // removal is settled.
    connect(remover, &BigFileRemoverThread::error, this, &Setup::onFileRemoveError, Qt::UniqueConnection);
    connect(remover, &BigFileRemoverThread::removed, this, &Setup::onFileRemoved, Qt::UniqueConnection);
    remover->add(m_strExeWithPath);
}

void Setup::onFileRemoved(QString filename)
{
    if (filename == m_strExeWithPath)
        setupFileGone();
}

void Setup::onFileRemoveError(QString filename, int errorState)
{
    if (filename != m_strExeWithPath)
        return;
    if (errorState == 1)
        setupFileGone();
    else if (errorState == 2)
        BigFileRemoverThread::instance()->add(filename);
}

void Setup::setupFileGone()
{
    disconnectRemover();
    setState(SETUPFILEREMOVED);
}

void Setup::disconnectRemover()
{
    BigFileRemoverThread *remover = BigFileRemoverThread::instance();
    disconnect(remover, &BigFileRemoverThread::error, this, &Setup::onFileRemoveError);
    disconnect(remover, &BigFileRemoverThread::removed, this, &Setup::onFileRemoved);
}

void Setup::cleanup()
{
    Logging::ObjectNDC ndc(m_logContext);
    m_logFile.close();
    removeInfAndLog();
    disconnectRemover();
    disconnectProcessStarter();
    if (m_iState == RUNNING && m_processStarter.getProcessState() != QProcess::NotRunning)
        m_processStarter.killProcess(true);
}
