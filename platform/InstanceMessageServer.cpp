#include "platform/InstanceMessageServer.h"

#include "platform/InstanceMessageSender.h"
#include "platform/UserSocket.h"

#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace Platform {

namespace {

const char kBufferProperty[] = "instanceMessageBytes";
// Set while the handler runs for the socket's text: a socket that ends then
// stays until the handler has returned, since it is still inside its signal.
const char kHandlingProperty[] = "instanceMessageHandling";
// Out of descriptors with nothing of ours to give up: another try after this.
constexpr int kAcceptRetryMs = 100;

bool outOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

InstanceMessageServer::InstanceMessageServer(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
    m_deliveryTimer.setSingleShot(true);
    connect(&m_deliveryTimer, &QTimer::timeout, this, &InstanceMessageServer::endOverdueConnections);
    m_acceptRetry.setSingleShot(true);
    connect(&m_acceptRetry, &QTimer::timeout, this, [this] {
        m_notifier->setEnabled(true);
        acceptConnections();
    });
}

InstanceMessageServer::~InstanceMessageServer()
{
    // The handler may destroy the server from inside a socket's signal.
    for (QLocalSocket *socket : findChildren<QLocalSocket *>(QString(), Qt::FindDirectChildrenOnly))
        refuse(socket);
    if (m_listener >= 0) {
        ::close(m_listener);
        // Still this server's file: the mutex is held until the members go.
        QFile::remove(m_socketPath);
    }
}

bool InstanceMessageServer::listen(const QString &name)
{
    NamedMutex::Status status = NamedMutex::Status::Failed;
    m_mutex = NamedMutex::create(name, &status);
    if (status != NamedMutex::Status::Ok)
        return false;
    m_listener = UserSocket::openListener(name);
    if (m_listener < 0)
        return false;
    m_socketPath = UserSocket::path(name);
    m_notifier = new QSocketNotifier(m_listener, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InstanceMessageServer::acceptConnections);
    return true;
}

void InstanceMessageServer::acceptConnections()
{
    for (;;) {
        const int descriptor = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            adopt(descriptor);
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        // A connection that idles gives its descriptor to the new one.
        if (outOfResources(error) && !m_waiting.isEmpty()) {
            refuse(m_waiting.first().socket);
            continue;
        }
        // The listening goes on: the connection stays in the queue until a
        // descriptor is free, without a busy loop meanwhile.
        m_notifier->setEnabled(false);
        m_acceptRetry.start(kAcceptRetryMs);
        return;
    }
}

void InstanceMessageServer::adopt(int descriptor)
{
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    if (!UserSocket::isSameUser(*socket)) {
        refuse(socket);
        return;
    }
    if (m_waiting.size() >= MaxWaitingConnections)
        refuse(m_waiting.first().socket);
    m_waiting.append({socket, QDeadlineTimer(DeliveryTimeoutMs)});
    scheduleDeliveryCheck();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        if (!socket->property(kHandlingProperty).toBool())
            dispose(socket);
    });
    // Bytes may have come with the connection.
    readFrom(socket);
}

void InstanceMessageServer::readFrom(QLocalSocket *socket)
{
    QByteArray bytes = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    const int end = bytes.indexOf('\0');
    if (end < 0) {
        // A text without its end within the limit is no message of ours.
        if (bytes.size() > MaxTextLength)
            refuse(socket);
        else
            socket->setProperty(kBufferProperty, bytes);
        return;
    }
    if (end > MaxTextLength) {
        refuse(socket);
        return;
    }
    // One text per connection: whatever else comes is not read.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    forget(socket);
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
        dispose(connection);
    }
}

void InstanceMessageServer::endOverdueConnections()
{
    while (!m_waiting.isEmpty() && m_waiting.first().deadline.hasExpired())
        refuse(m_waiting.first().socket);
    scheduleDeliveryCheck();
}

void InstanceMessageServer::scheduleDeliveryCheck()
{
    if (m_waiting.isEmpty())
        m_deliveryTimer.stop();
    else
        m_deliveryTimer.start(int(qMax<qint64>(0, m_waiting.first().deadline.remainingTime())));
}

void InstanceMessageServer::forget(QLocalSocket *socket)
{
    for (int i = 0; i < m_waiting.size(); ++i) {
        if (m_waiting.at(i).socket == socket) {
            m_waiting.removeAt(i);
            scheduleDeliveryCheck();
            return;
        }
    }
}

void InstanceMessageServer::dispose(QLocalSocket *socket)
{
    forget(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->setParent(nullptr);
    socket->deleteLater();
}

void InstanceMessageServer::refuse(QLocalSocket *socket)
{
    dispose(socket);
    socket->abort();
}

} // namespace Platform
