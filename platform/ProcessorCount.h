#pragma once

namespace Platform {

// The processors the calling thread may run on (its affinity), at least 1:
// fewer than the machine has when the process was started held to some.
int usableProcessorCount();

} // namespace Platform
