#pragma once

#include <QString>

class QLocalServer;
class QLocalSocket;

namespace Platform {

// Local sockets between the programs of this user: one socket file per name
// in the runtime folder, beside the named mutexes' lock files, so that only
// this user can reach it.
class UserSocket final
{
public:
    // The socket file of a name: one file name in the runtime folder, whatever
    // the name holds.
    static QString path(const QString &name);

    // Listens under the name with a socket file of mode 0600. A socket file
    // left by a server that has ended is removed first, so call this only
    // while holding the mutex that guards the name: otherwise a running
    // server's socket could be taken away.
    static bool listen(QLocalServer &server, const QString &name);

    // The same for a server that accepts by itself: a listening, non-blocking,
    // close-on-exec descriptor, -1 when it could not be had. The same rule on
    // the mutex holds.
    static int openListener(const QString &name);

    // Whether the process at the other end of a connected socket runs as this
    // user; false when that cannot be told.
    static bool isSameUser(const QLocalSocket &socket);
};

} // namespace Platform
