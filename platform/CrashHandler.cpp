#include "platform/CrashHandler.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace Platform {

namespace {

const int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
std::atomic<CrashHandler::LineWriter> installedWriter {nullptr};

// Appends text, cutting at the end of the buffer (one byte stays for the NUL).
std::size_t append(char *buffer, std::size_t size, std::size_t at, const char *text)
{
    while (*text && at + 1 < size)
        buffer[at++] = *text++;
    return at;
}

std::size_t appendNumber(char *buffer, std::size_t size, std::size_t at, unsigned value, unsigned base)
{
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0);
    while (count > 0 && at + 1 < size)
        buffer[at++] = digits[--count];
    return at;
}

void onFatalSignal(int signalNumber)
{
    char message[64];
    const std::size_t length = CrashHandler::formatMessage(signalNumber, message, sizeof message);
    if (const CrashHandler::LineWriter writer = installedWriter.load())
        writer(message, length);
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

std::size_t CrashHandler::formatMessage(int signalNumber, char *buffer, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned code = unsigned(signalNumber);
    std::size_t at = append(buffer, size, 0, "Unhandled Exception: ");
    at = appendNumber(buffer, size, at, code, 10);
    at = append(buffer, size, at, " '");
    at = appendNumber(buffer, size, at, code, 16);
    at = append(buffer, size, at, "'");
    buffer[at] = '\0';
    return at;
}

} // namespace Platform
