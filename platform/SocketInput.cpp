/*
 * Polls one descriptor with a zero timeout, so the call returns at once.
 */
#include "platform/SocketInput.h"

#include <poll.h>

namespace Platform {

bool socketHasInput(long long descriptor)
{
    pollfd watched{};
    watched.fd = int(descriptor);
    watched.events = POLLIN;
    return ::poll(&watched, 1, 0) != 0;
}

} // namespace Platform
