/*
 * Checks both sizes against mallopt's int range before setting either.
 */
#include "platform/HeapThresholds.h"

#include <climits>
#include <malloc.h>

namespace Platform {

bool setHeapThresholds(std::size_t mmapThreshold, std::size_t trimThreshold)
{
    if (mmapThreshold > INT_MAX || trimThreshold > INT_MAX)
        return false;
    // When the second call fails, the mmap threshold stays changed.
    return mallopt(M_MMAP_THRESHOLD, int(mmapThreshold)) == 1 && mallopt(M_TRIM_THRESHOLD, int(trimThreshold)) == 1;
}

} // namespace Platform
