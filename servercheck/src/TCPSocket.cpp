#include "TCPSocket.h"

#include "StringFormat.h"

#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

TCPSocket::TCPSocket(std::string host, std::uint16_t port)
    : host(std::move(host))
    , port(port)
{
}

TCPSocket::~TCPSocket()
{
    if (socket >= 0)
        ::close(socket);
}

bool TCPSocket::connect()
{
    if (connected)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), formatString("%i", int(port)).c_str(), &hints, &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, &::freeaddrinfo);
    // The first address only, on a socket of its own family: an IPv4 socket
    // can never reach an IPv6 address.
    const addrinfo &first = *addresses;
    socket = ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol);
    if (socket < 0)
        return false;
    if (::connect(socket, first.ai_addr, first.ai_addrlen) != 0)
        return false;
    connected = true;
    return true;
}
