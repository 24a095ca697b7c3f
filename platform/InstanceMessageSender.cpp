/*
 * Connects to the name's socket, checks the peer's user, writes one NUL-ended text and blocks for
 * a one-byte answer. Its blocking steps draw on one shared deadline, so a slow connect leaves less
 * time for the write and the reply.
 */
#include "platform/InstanceMessageSender.h"

#include "platform/InstanceMessageServer.h"
#include "platform/UserSocket.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalSocket>

namespace Platform {

namespace {

int remainingMs(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(0, deadline.remainingTime()));
}

} // namespace

InstanceMessageSender::Result InstanceMessageSender::send(const QString &name, const QByteArray &text,
                                                          int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const QString path = UserSocket::path(name);
    if (!QFileInfo::exists(path))
        return Result::NotRunning;
    QLocalSocket socket;
    socket.connectToServer(path);
    // A refused connection counts as NotRunning too, since a socket file can outlast its server.
    if (!socket.waitForConnected(remainingMs(deadline)))
        return socket.error() == QLocalSocket::SocketTimeoutError ? Result::TimedOut : Result::NotRunning;
    // Checked before the write, so the text never goes to another user's process.
    if (!UserSocket::isSameUser(socket))
        return Result::Refused;

    // The text and its closing NUL, as the receiver reads it.
    QByteArray message = text.left(InstanceMessageServer::MaxTextLength);
    // The longest message is thus 1024 bytes: 1023 of text and the NUL.
    message.append('\0');
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remainingMs(deadline)))
            return deadline.hasExpired() ? Result::TimedOut : Result::Failed;
    }
    while (socket.bytesAvailable() == 0) {
        // A peer that closes without answering ends the wait early, with time left, which gives
        // Failed.
        if (!socket.waitForReadyRead(remainingMs(deadline)))
            return deadline.hasExpired() ? Result::TimedOut : Result::Failed;
    }
    return socket.read(1) == QByteArray(1, HandledReply) ? Result::Handled : Result::Failed;
}

} // namespace Platform
