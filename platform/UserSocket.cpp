#include "platform/UserSocket.h"

#include "platform/NamedMutex.h"
#include "platform/RuntimeFolder.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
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
    server.close();
    return false;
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
    return peer.uid == ::geteuid();
}

} // namespace Platform
