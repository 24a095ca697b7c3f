/*
 * Places local sockets in the runtime folder and tells whose process is at the other end. listen()
 * serves a QLocalServer and openListener() gives a plain descriptor; both need the folder ready,
 * clear the name's old socket file and succeed only once the mode is set to 0600.
 */
#include "platform/UserSocket.h"

#include "platform/NamedMutex.h"
#include "platform/RuntimeFolder.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

QString UserSocket::path(const QString &name)
{
    return RuntimeFolder::path() + QStringLiteral("/vlx-socket-") + NamedMutex::encodedName(name);
}

bool UserSocket::listen(QLocalServer &server, const QString &name)
{
    if (RuntimeFolder::ensure() != RuntimeFolder::Status::Ready)
        return false;
    const QString socketPath = path(name);
    QLocalServer::removeServer(socketPath);
    // The socket appears under its name with the user's access only, never
    // with the process's umask first.
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(socketPath))
        return false;
    if (::chmod(QFile::encodeName(socketPath).constData(), 0600) == 0)
        return true;
    // The server is already listening here, so a failed chmod has to close it before failure is
    // reported.
    server.close();
    return false;
}

int UserSocket::openListener(const QString &name)
{
    if (RuntimeFolder::ensure() != RuntimeFolder::Status::Ready)
        return -1;
    const QByteArray socketPath = QFile::encodeName(path(name));
    sockaddr_un address {};
    // The terminating zero needs room too: with the 108 bytes of sun_path on Linux, a path of 107
    // bytes fits and one of 108 is refused instead of being cut to a different name.
    if (socketPath.size() >= int(sizeof address.sun_path))
        return -1;
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path);
    // bind() fails on a path that already exists, so the old file has to go first.
    QLocalServer::removeServer(QFile::decodeName(socketPath));
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    // The runtime folder is the user's alone, so nobody else reaches the file
    // before its mode is set.
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::chmod(socketPath.constData(), 0600) != 0 || ::listen(descriptor, SOMAXCONN) != 0) {
        ::close(descriptor);
        ::unlink(socketPath.constData());
        return -1;
    }
    return descriptor;
}

bool UserSocket::isSameUser(const QLocalSocket &socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return false;
    ucred peer {};
    socklen_t size = sizeof(peer);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer))
        return false;
    // The kernel reports the peer's effective user id, hence the comparison with geteuid() and not
    // getuid().
    return peer.uid == ::geteuid();
}

} // namespace Platform
