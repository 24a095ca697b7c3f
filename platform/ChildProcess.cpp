#include "platform/ChildProcess.h"

#include "platform/ForkGuard.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace Platform {

ChildProcess::ChildProcess(QObject *parent) : QProcess(parent), m_parentPid(::getpid())
{
    // Qt forks right after it reports Starting, in this thread, and its copy
    // then waits for the parent's go-ahead before it comes here: ForkGuard
    // ties the copy to this thread before that wait.
    connect(
        this, &QProcess::stateChanged, this,
        [](QProcess::ProcessState state) {
            if (state == QProcess::Starting)
                ForkGuard::armNextFork();
            else
                ForkGuard::disarm();
        },
        Qt::DirectConnection);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void ChildProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the request was made sends no signal.
    if (::getppid() != pid_t(m_parentPid))
        ::_exit(127);
    // The go-ahead came: its bound ends here.
    ::alarm(0);
    m_inherited.limitToStandardThree();
}

} // namespace Platform
