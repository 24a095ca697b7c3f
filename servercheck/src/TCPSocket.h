#pragma once

#include <cstdint>
#include <string>

// One TCP connection attempt to a host and port.
class TCPSocket final
{
public:
    TCPSocket(std::string host, std::uint16_t port);
    ~TCPSocket();
    TCPSocket(const TCPSocket &) = delete;
    TCPSocket &operator=(const TCPSocket &) = delete;

    // Connects to the first address the host resolves to, once, waiting at
    // most 10 s for the connection; true once connected.
    bool connect();

    std::string host;
    std::uint16_t port;
    bool connected = false;
    int socket = -1;
};
