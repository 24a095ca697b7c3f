#pragma once

#include <cstdint>

// The process-wide sequence that numbers every fetcher and the fall-back file
// names of splitUrl: 0 first, then one more on each call.
std::uint64_t nextSequenceId();
