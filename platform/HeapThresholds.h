#pragma once

#include <cstddef>

namespace Platform {

// Fixes the C library's heap thresholds for the whole process: blocks below
// mmapThreshold come from the heap, and freed memory at the heap's top goes
// back to the system only beyond trimThreshold. Fixed values replace the
// library's own, which start low and rise only after a large block has been
// freed. False when the library refused a value.
bool setHeapThresholds(std::size_t mmapThreshold, std::size_t trimThreshold);

} // namespace Platform
