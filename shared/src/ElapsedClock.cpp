#include "ElapsedClock.h"

#include <chrono>
#include <utility>

namespace {

std::function<std::int64_t()> g_testSource;
bool g_started = false;
std::int64_t g_start = 0;

std::int64_t utcMicroseconds()
{
    if (g_testSource)
        return g_testSource();
    // The system clock counts UTC time since the epoch, and is set like it.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::int64_t elapsedMicroseconds()
{
    const std::int64_t now = utcMicroseconds();
    if (!g_started) {
        g_start = now;
        g_started = true;
    }
    return now - g_start;
}

void setElapsedClockSourceForTest(std::function<std::int64_t()> source)
{
    g_testSource = std::move(source);
    g_started = false;
}
