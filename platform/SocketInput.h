#pragma once

namespace Platform {

// Whether anything waits to be read on a connected socket, looked at without
// waiting: bytes, the peer's close or an error (a socket the system cannot
// look at counts too). Bytes a program's own buffers took out of the socket
// are not seen here.
bool socketHasInput(long long descriptor);

} // namespace Platform
