#include "platform/InstanceMessageServer.h"

#include "platform/InstanceMessageSender.h"
#include "platform/UserSocket.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

namespace Platform {

namespace {

const char kBufferProperty[] = "instanceMessageBytes";
// Set while the handler runs for the socket's text: a socket that ends then
// stays until the handler has returned, since it is still inside its signal.
const char kHandlingProperty[] = "instanceMessageHandling";

// Gives the socket to deferred deletion, cut off from the server: it may be
// in the middle of the signal that brought us here.
void dispose(QLocalSocket *socket, QObject *server)
{
    QObject::disconnect(socket, nullptr, server, nullptr);
    socket->setParent(nullptr);
    socket->deleteLater();
}

void refuse(QLocalSocket *socket, QObject *server)
{
    dispose(socket, server);
    socket->abort();
}

} // namespace

InstanceMessageServer::InstanceMessageServer(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_server(new QLocalServer(this))
{
    connect(m_server, &QLocalServer::newConnection, this, &InstanceMessageServer::acceptConnections);
}

InstanceMessageServer::~InstanceMessageServer()
{
    // The handler may destroy the server from inside a socket's signal.
    for (QLocalSocket *socket : m_server->findChildren<QLocalSocket *>())
        refuse(socket, this);
}

bool InstanceMessageServer::listen(const QString &name)
{
    NamedMutex::Status status = NamedMutex::Status::Failed;
    m_mutex = NamedMutex::create(name, &status);
    if (status != NamedMutex::Status::Ok)
        return false;
    return UserSocket::listen(*m_server, name);
}

void InstanceMessageServer::acceptConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!UserSocket::isSameUser(*socket)) {
            refuse(socket, this);
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (!socket->property(kHandlingProperty).toBool())
                dispose(socket, this);
        });
        // Bytes may have come with the connection.
        readFrom(socket);
    }
}

void InstanceMessageServer::readFrom(QLocalSocket *socket)
{
    QByteArray bytes = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    const int end = bytes.indexOf('\0');
    if (end < 0) {
        // A text without its end within the limit is no message of ours.
        if (bytes.size() > MaxTextLength)
            refuse(socket, this);
        else
            socket->setProperty(kBufferProperty, bytes);
        return;
    }
    if (end > MaxTextLength) {
        refuse(socket, this);
        return;
    }
    // One text per connection: whatever else comes is not read.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    const QPointer<InstanceMessageServer> alive(this);
    const QPointer<QLocalSocket> connection(socket);
    const Handler handler = m_handler;
    socket->setProperty(kHandlingProperty, true);
    handler(bytes.left(end));
    if (!alive || !connection)
        return;
    connection->setProperty(kHandlingProperty, false);
    // The reply goes out before the connection closes; disconnected() then
    // disposes of the socket.
    if (connection->state() == QLocalSocket::ConnectedState) {
        connection->write(&InstanceMessageSender::HandledReply, 1);
        connection->disconnectFromServer();
    } else {
        dispose(connection, this);
    }
}

} // namespace Platform
