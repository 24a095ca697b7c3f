#pragma once

#include <cstdint>
#include <string>

// Kept free of Qt: servercheck compiles this file into itself.
namespace Platform {

// One TCP connection attempt to the first address the host resolves to, on a
// socket of that address's own family, given up once `deadlineMs` have passed
// since the attempt began (the name lookup is not bounded by it). Answers the
// connected socket, or -1.
int connectTcp(const std::string &host, std::uint16_t port, int deadlineMs);
void closeSocket(int socket);

} // namespace Platform
