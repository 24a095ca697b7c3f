#pragma once

#include <cstddef>

namespace Platform {

// The last word of a process that a fault ends (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL): a line "Unhandled Exception: <number> '<NUMBER IN HEX>'" is handed
// to a writer, then the signal's default action ends the process as it would
// have without the handler. SIGABRT is left alone: it is how an exception
// that nothing caught ends the process, and that has a line of its own.
class CrashHandler final
{
public:
    // Called inside the signal handler: only async-signal-safe calls.
    using LineWriter = void (*)(const char *message, std::size_t length);

    // Installs the handler for the four signals, on a stack of its own so that
    // a stack overflow still gets its line. Call once, on the main thread.
    static void install(LineWriter writer);
};

} // namespace Platform
