#include "support/processes/SessionProcess.h"

#include <csignal>

// Runs in the child between fork and exec: only async-signal-safe calls.
void SessionProcess::setupChildProcess()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        std::signal(signalNumber, SIG_DFL);
        sigaddset(&stops, signalNumber);
    }
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}
