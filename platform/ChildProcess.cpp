#include "platform/ChildProcess.h"

#include "platform/ForkGuard.h"

#include <csignal>

namespace Platform {

ChildProcess::ChildProcess(QObject *parent) : QProcess(parent)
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
    ForkGuard::goAheadCame(SIGTERM);
    m_inherited.limitToStandardThree();
}

} // namespace Platform
