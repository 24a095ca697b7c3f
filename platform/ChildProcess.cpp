#include "platform/ChildProcess.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace Platform {

ChildProcess::ChildProcess(QObject *parent) : QProcess(parent), m_parentPid(::getpid()) {}

// Runs in the child between fork and exec: only async-signal-safe calls.
void ChildProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the request was made sends no signal.
    if (::getppid() != pid_t(m_parentPid))
        ::_exit(127);
}

} // namespace Platform
