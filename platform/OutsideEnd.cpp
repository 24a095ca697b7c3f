/*
 * Works out from a child's exit code and killing signal which outside signal ended it.
 */
#include "platform/OutsideEnd.h"

#include <csignal>
#include <initializer_list>

namespace Platform {

int OutsideEnd::signalOf(int exitCode, int killedBy)
{
    // Exit code 143 gives 15, SIGTERM; 137 gives 9, which the list lacks, so the result is 0.
    const int savedOn = exitCode - 128;
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        if (killedBy == signalNumber || savedOn == signalNumber)
            return signalNumber;
    }
    return killedBy == SIGKILL ? SIGKILL : 0;
}

} // namespace Platform
