#pragma once

namespace Platform {

// What a program this process starts inherits of its descriptors: its
// standard input, output and error, nothing else. Libraries here open
// descriptors that stay open across an exec (the torrent session's sockets,
// an event loop's eventfd); a game that got them would hold the client's port
// for as long as it runs, also after the client has gone.
class InheritedDescriptors final
{
public:
    // Reads, before the fork, how far the child has to go where the system
    // cannot mark a range at once.
    InheritedDescriptors();

    // In the forked child, right before its exec: every descriptor above the
    // standard three closes on the exec (a failed exec leaves them open for
    // its report). Async-signal-safe.
    void limitToStandardThree() const;

private:
    // One past the highest descriptor the fallback marks: the limit on
    // open descriptors, at most 2^20.
    int m_limit;
};

} // namespace Platform
