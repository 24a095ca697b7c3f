/*
 * Hands out process-wide numbers, counting up from 0 by one.
 */
#include "SequenceId.h"

namespace {
std::uint64_t sequence = 0;
}

std::uint64_t nextSequenceId()
{
    return sequence++;
}
