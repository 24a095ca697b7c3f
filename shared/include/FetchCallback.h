#pragma once

#include <cstdint>
#include <functional>

// Progress of a fetch: its id (from nextSequenceId), the fraction held and a
// size figure (the expected size in millions of bytes, or 1.0 where the
// fetcher does not tell it).
using FetchCallback = std::function<void(std::uint64_t id, float fraction, float size)>;
