#include "process/ProcessStarter.h"

#include "platform/ProcessHandle.h"
#include "platform/ProcessTable.h"
#include "platform/ProgramFileProcess.h"
#include "process/ProcessHelper.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QList>
#include <QMetaType>
#include <QMutexLocker>
#include <QRegularExpression>

namespace {

// The setups enclose the program's path in quotation marks, as a command line
// needs for a path with blanks. The program is started from an argument list,
// so the marks are taken off.
QString programPath(const QString &command)
{
    if (command.size() >= 2 && command.startsWith(QLatin1Char('"'))
        && command.endsWith(QLatin1Char('"')))
        return command.mid(1, command.size() - 2);
    return command;
}

// The process objects that outlive their starters, with their children. They
// are never deleted (that would end the child); the list keeps them reachable
// until the program ends, so that the leak check does not count them.
void keepForTheProgramsLife(QProcess *process)
{
    static QBasicMutex mutex;
    static auto *const kept = new QList<QProcess *>;
    QMutexLocker lock(&mutex);
    kept->append(process);
}

// The arguments as a command line would carry them, for the log only: an
// argument holding a blank is shown in quotation marks.
QString argumentsForLog(const QStringList &arguments)
{
    static const QRegularExpression withBlank(QStringLiteral("^(.* .*)$"),
                                              QRegularExpression::DotMatchesEverythingOption);
    QStringList shown;
    shown.reserve(arguments.size());
    for (const QString &argument : arguments) {
        const QRegularExpressionMatch match = withBlank.match(argument);
        shown.append(match.hasMatch() ? QLatin1Char('"') + match.captured(0) + QLatin1Char('"')
                                      : argument);
    }
    return shown.join(QLatin1Char(' '));
}

} // namespace

ProcessStarter::ProcessStarter(QObject *parent) : QThread(parent)
{
    setObjectName(QStringLiteral("ProcessStarter"));
}

ProcessStarter::~ProcessStarter()
{
    // Qt ends the whole program when a thread object is destroyed while its
    // thread runs. The worker does nothing but serve the process object, so it
    // stops at once; the process object comes back to this thread on its way
    // out and, unless it is to be deleted, outlives us with its child.
    if (isRunning()) {
        quit();
        wait();
    }
    QMutexLocker lock(&m_mutex);
    if (m_bDeleteProcess)
        delete m_pProcess;
    else if (m_pProcess)
        keepForTheProgramsLife(m_pProcess);
    m_pProcess = nullptr;
}

bool ProcessStarter::isBusy() const
{
    return isRunning() || (m_pProcess && m_pProcess->state() != QProcess::NotRunning);
}

void ProcessStarter::startAsync(const QString &command, const QStringList &arguments,
                                bool deleteProcessOnDestruction)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (isBusy()) {
        LOG_WARN("Called startAsync() with command %1 while process is already running %2",
                 command, m_command);
        return;
    }
    m_command = command;
    m_arguments = arguments;
    m_bAsync = true;
    m_bDeleteProcess = deleteProcessOnDestruction;
    m_bThreadApiRun = false;
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    qRegisterMetaType<QProcess::ProcessError>("QProcess::ProcessError");
    qRegisterMetaType<QProcess::ProcessState>("QProcess::ProcessState");
    {
        // Between runs the process object lives on this thread; only this
        // thread may hand it over to the worker.
        QMutexLocker lock(&m_mutex);
        if (m_pProcess && m_pProcess->thread() != this)
            m_pProcess->moveToThread(this);
    }
    QThread::start();
}

void ProcessStarter::start(const QString &command, const QStringList &arguments,
                           bool deleteProcessOnDestruction)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (isBusy()) {
        LOG_WARN("Called start() with command %1 while process is already running %2", command,
                 m_command);
        return;
    }
    m_command = command;
    m_arguments = arguments;
    m_bAsync = false;
    m_bDeleteProcess = deleteProcessOnDestruction;
    m_bThreadApiRun = false;
    run();
}

Platform::ProgramRefusal ProcessStarter::refusal()
{
    QMutexLocker lock(&m_mutex);
    return m_refusal;
}

QProcess::ProcessState ProcessStarter::getProcessState()
{
    QMutexLocker lock(&m_mutex);
    return m_pProcess ? m_pProcess->state() : QProcess::NotRunning;
}

void ProcessStarter::killProcess(bool killChildren)
{
    Logging::ObjectNDC ndc(m_logContext);
    QStringList failures;
    {
        QMutexLocker lock(&m_mutex);
        // Without a running child there is no process id to look under, and
        // id 0 would make the kernel's own first processes look like children.
        if (!m_pProcess || m_pProcess->state() == QProcess::NotRunning)
            return;
        const qint64 pid = m_pProcess->processId();
        if (killChildren && pid > 0) {
            const auto parent = static_cast<quint32>(pid);
            for (quint32 child : ProcessHelper::getChildProcesses(parent)) {
                // Between the listing and the open the child may end and its id
                // go to another process: only the process that the look-up
                // found as this child, seen again through the opened handle,
                // is ended.
                const std::optional<Platform::ProcessInfo> lookedUp = Platform::ProcessTable::find(child);
                Platform::ProcessHandle handle = Platform::ProcessHandle::open(child);
                if (handle.isValid()
                    && (!lookedUp || lookedUp->parentPid != parent || !handle.isProcess(*lookedUp)))
                    continue;
                if (!handle.isValid() || !handle.terminate())
                    failures.append(childFailureText(handle.error()));
            }
        }
        m_pProcess->kill();
    }
    // Reported outside the lock, so that a receiver may ask for the state.
    for (const QString &failure : qAsConst(failures))
        emit error(failure);
}

void ProcessStarter::run()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_bThreadApiRun)
        LOG_WARN("run() was invoked by QThread API. ProcessStarter should not be used as a QThread!");
    else
        m_bThreadApiRun = true;

    bool started = false;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_pProcess)
            createProcess();
        // startAsync and start place the process object on the thread that
        // runs this; a thread started through the QThread interface finds it
        // on another thread, from which it cannot be taken, and starts nothing.
        if (m_pProcess->thread() != QThread::currentThread())
            return;
        LOG_DEBUG("Starting process: %1 %2", m_command, argumentsForLog(m_arguments));
        // What runs is the file checked, opened once.
        const QString program = programPath(m_command);
        m_refusal = {};
        started = m_pProcess->startCheckedProgram(program, m_arguments, &m_refusal, QIODevice::ReadOnly);
        if (!started)
            LOG_ERROR("Not starting %1: %2", program, m_refusal.reason);
    }
    // Told as a program that failed to start: nothing ran.
    if (!started)
        emit processError(QProcess::FailedToStart);

    if (QThread::currentThread() != this)
        return;
    if (m_bAsync && started)
        exec();
    // Back to the owner's thread, which serves it once this thread has ended.
    QMutexLocker lock(&m_mutex);
    m_pProcess->moveToThread(thread());
}

void ProcessStarter::createProcess()
{
    m_pProcess = new Platform::ProgramFileProcess;
    const auto finished = QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished);
    connect(m_pProcess, &QProcess::started, this, &ProcessStarter::processStarted);
    connect(m_pProcess, finished, this, &ProcessStarter::processFinished);
    connect(m_pProcess, &QProcess::errorOccurred, this, &ProcessStarter::processError);
    connect(m_pProcess, &QProcess::stateChanged, this, &ProcessStarter::processStateChanged);
    connect(m_pProcess, finished, this, &QThread::quit);
    // A program that cannot be started sends no finished notification; the
    // worker would otherwise wait for one forever and refuse every new start.
    connect(m_pProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            quit();
    });
}

QString ProcessStarter::childFailureText(int code) const
{
    return tr("getting_child_process_handle_of_setup_failed_with_code_0s0")
        .replace(QStringLiteral("0s0"), QString::number(code));
}
