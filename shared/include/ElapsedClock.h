#pragma once

#include <cstdint>
#include <functional>

// The one clock of the progress reports: microseconds since its first reading,
// on the UTC system clock. It follows that clock, so a reading goes back when
// the system time is set back; its readers start a new interval then.
std::int64_t elapsedMicroseconds();

// Tests give the UTC time in microseconds in place of the system clock; the
// clock starts again at its next reading. An empty source is the system clock.
void setElapsedClockSourceForTest(std::function<std::int64_t()> source);
