/*
 * Reads the boot-time clock and folds it into a 32-bit millisecond count.
 */
#include "platform/TickCount.h"

#include <time.h>

namespace Platform {

quint32 tickCount()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const quint64 ms = quint64(now.tv_sec) * 1000u + quint64(now.tv_nsec) / 1000000u;
    return quint32(ms);
}

} // namespace Platform
