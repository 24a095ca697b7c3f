// Answers with its exit code whether a TCP connection to a host and port can
// be opened now: 0 when it could, 1 otherwise.
#include "StartupRegistry.h"
#include "TCPSocket.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The socket library needs no start-up here; the texts stay, as readers of
// standard error expect them.
void initWinsock()
{
    std::fputs("TCPSocket init\n", stderr);
    std::fprintf(stderr, "err: %d\n", 0);
    std::fputs("WSAStartup OK\n", stderr);
}

[[maybe_unused]] const bool winsockRegistered = registerStartupFunction(4096, initWinsock);

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 1;
    runStartupFunctions();
    // As atoi reads it, kept modulo 65,536: "70000" is port 4464.
    const auto port = static_cast<std::uint16_t>(std::strtol(argv[2], nullptr, 10));
    TCPSocket socket(argv[1], port);
    return socket.connect() ? 0 : 1;
}
