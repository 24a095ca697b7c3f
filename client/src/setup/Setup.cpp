#include "setup/Setup.h"

#include "process/BigFileRemoverThread.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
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
    if (m_iState != STARTING || m_strLogPath.isEmpty())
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
    if (askToKeepWaiting())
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
    return box.exec() == QMessageBox::Yes;
}

void Setup::observeLog()
{
    if (m_iState == REMOVINGSETUPFILE || m_iState == SETUPFILEREMOVED)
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
    disconnectProcessStarter();
    m_iWaitCounter = 0;
    LOG_TRACE("onFinished (exitCode: %1)", iExitCode);
    if (iExitCode == 0) {
        emit done();
        removeInfAndLog();
        startRemoveSetupFileThread();
    } else if (iExitCode == 1) {
        setState(FAILED);
        emit error(tr("setup_failed_to_initialize_or_crashed"));
        emit failed();
    } else {
        setState(FAILED);
        emit failed();
    }
}

void Setup::onSetupError(QProcess::ProcessError processError)
{
    Logging::ObjectNDC ndc(m_logContext);
    disconnectProcessStarter();
    m_iWaitCounter = 0;
    LOG_ERROR("Setup Error: %1", int(processError));
    if (processError == QProcess::FailedToStart) {
        if (QFile::exists(m_strExeWithPath)) {
            setState(FILECORRUPTED);
            emit error(tr("setup_file_is_corrupted"));
        } else {
            setState(FILENOTFOUND);
            emit error(tr("setup_file_could_not_be_found"));
        }
        emit failed();
    } else if (processError == QProcess::Crashed) {
        // The finish notice is cut off above; without a verdict here the
        // owner would wait for the run for ever.
        setState(FAILED);
        emit error(tr("setup_failed_to_initialize_or_crashed"));
        emit failed();
    }
    removeInfAndLog();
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
    connect(remover, &BigFileRemoverThread::error, this, &Setup::onFileRemoveError);
    connect(remover, &BigFileRemoverThread::removed, this, &Setup::onFileRemoved);
    remover->add(m_strExeWithPath);
}

void Setup::onFileRemoved(QString filename)
{
    if (filename == m_strExeWithPath)
        setState(SETUPFILEREMOVED);
}

void Setup::onFileRemoveError(QString filename, int errorState)
{
    if (filename != m_strExeWithPath)
        return;
    if (errorState == 1)
        setState(SETUPFILEREMOVED);
    else if (errorState == 2)
        BigFileRemoverThread::instance()->add(filename);
}

void Setup::cleanup()
{
    Logging::ObjectNDC ndc(m_logContext);
    m_logFile.close();
    removeInfAndLog();
    BigFileRemoverThread *remover = BigFileRemoverThread::instance();
    disconnect(remover, &BigFileRemoverThread::error, this, &Setup::onFileRemoveError);
    disconnect(remover, &BigFileRemoverThread::removed, this, &Setup::onFileRemoved);
    disconnectProcessStarter();
    if (m_iState == RUNNING && m_processStarter.getProcessState() != QProcess::NotRunning)
        m_processStarter.killProcess(true);
}
