#include "platform/CrashHandler.h"

#include "platform/SignalSafeText.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace Platform {

namespace {

const int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
std::atomic<CrashHandler::LineWriter> installedWriter {nullptr};

void onFatalSignal(int signalNumber)
{
    SignalSafeText message;
    message.append("Unhandled Exception: ");
    message.appendNumber(unsigned(signalNumber), 10);
    message.append(" '");
    message.appendNumber(unsigned(signalNumber), 16, 0, '0', SignalSafeText::Letters::Upper);
    message.append("'");
    if (const CrashHandler::LineWriter writer = installedWriter.load())
        writer(message.data(), message.size());
    // The default action, as if nothing had been installed: a fault that
    // returns here would only fault again, a raised signal would be ignored.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

} // namespace

void CrashHandler::install(LineWriter writer)
{
    installedWriter.store(writer);
    // Left in place for the rest of the process.
    static char *alternateStack = static_cast<char *>(std::malloc(SIGSTKSZ * 4));
    if (alternateStack) {
        stack_t stack {};
        stack.ss_sp = alternateStack;
        stack.ss_size = SIGSTKSZ * 4;
        sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kHandledSignals)
        sigaction(signalNumber, &action, nullptr);
}

} // namespace Platform
