#include "TCPSocket.h"

#include "platform/TcpConnect.h"

namespace {

// A filtered port answers nothing: the attempt ends here, not after the
// system's own SYN retries (more than two minutes).
constexpr int kConnectDeadlineMs = 10000;

} // namespace

TCPSocket::TCPSocket(std::string host, std::uint16_t port)
    : host(std::move(host))
    , port(port)
{
}

TCPSocket::~TCPSocket()
{
    Platform::closeSocket(socket);
}

bool TCPSocket::connect()
{
    if (connected)
        return true;
    socket = Platform::connectTcp(host, port, kConnectDeadlineMs);
    connected = socket >= 0;
    return connected;
}
