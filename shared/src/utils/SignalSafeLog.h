#pragma once

#include <cstddef>

namespace Logging {

// One FATAL line written from a signal handler, where the logging library
// cannot be called (it allocates and locks). The line goes to the same two
// outputs in the same layouts as a logged one; what the layouts need that
// cannot be had inside a handler (the log file, the time zone) is taken when
// the writer is prepared.
class SignalSafeLog final
{
public:
    // Call once logging is configured; later changes of the configuration are
    // not followed.
    static void prepare(const char *loggerName);

    // Async-signal-safe. Does nothing before prepare() or when the threshold
    // turns FATAL away.
    static void writeFatal(const char *message, std::size_t length);
};

} // namespace Logging
