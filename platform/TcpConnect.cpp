/*
 * Opens a TCP connection on a socket that is non-blocking from the start, so that poll() can bound
 * the wait for the outcome. The socket handed back stays non-blocking and belongs to the caller,
 * who ends it with closeSocket().
 */
#include "platform/TcpConnect.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform {

namespace {

// Waits for the connection started on a non-blocking socket; true once open.
bool awaitConnection(int socket, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Worked out anew on each pass, so a signal that interrupts poll() does not lengthen the
        // wait: with 500 ms allowed and 200 gone, the next poll gets at most 300.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd waiting{socket, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // POLLOUT also comes up when the attempt has failed; SO_ERROR tells the two apart, with 0
        // for an open connection.
        int failure = 0;
        socklen_t length = sizeof failure;
        return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
    }
}

} // namespace

int connectTcp(const std::string &host, std::uint16_t port, int deadlineMs)
{
    // Taken before the lookup, so time spent resolving the name leaves less for the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, &::freeaddrinfo);
    const addrinfo &first = *addresses;
    const int socket = ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                first.ai_protocol);
    if (socket < 0)
        return -1;
    const bool connected = ::connect(socket, first.ai_addr, first.ai_addrlen) == 0
                           || (errno == EINPROGRESS && awaitConnection(socket, deadline));
    if (!connected) {
        ::close(socket);
        return -1;
    }
    return socket;
}

void closeSocket(int socket)
{
    if (socket >= 0)
        ::close(socket);
}

} // namespace Platform
