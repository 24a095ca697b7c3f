#include "shell/PipeComm.h"

#include "platform/InstanceMessageServer.h"
#include "platform/UserSocket.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QLocalServer>
#include <QPointer>
#include <QTimer>

#include <cstdlib>

namespace {

const char kTerminator = '\x03';
const std::size_t kCommandLength = 4;
const char kCommandCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
const qint64 kReadSize = 1024;
const int kSendWaitMs = 30000;
const QByteArray kSentMessage = QByteArrayLiteral("MAXW\x03");

// The mutex and the socket share one name, apart from the client's instance
// socket.
QString guardName(const std::string &name)
{
    return QString::fromStdString(name) + QStringLiteral("_Pipe");
}

QString shown(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

// Counts the socket signals a channel is handling further up the stack. The
// channel may be gone when the scope ends (a handler destroyed it).
class SocketSignalScope final
{
public:
    SocketSignalScope(QObject *channel, int &depth) : m_channel(channel), m_depth(depth) { ++m_depth; }
    ~SocketSignalScope()
    {
        if (m_channel)
            --m_depth;
    }
    SocketSignalScope(const SocketSignalScope &) = delete;
    SocketSignalScope &operator=(const SocketSignalScope &) = delete;

private:
    const QPointer<QObject> m_channel;
    int &m_depth;
};

} // namespace

PipeComm::PipeComm(const std::string &name)
    : m_server(new QLocalServer(this))
{
    Logging::ObjectNDC ndc(m_logContext);
    Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
    m_mutex = Platform::NamedMutex::create(guardName(name), &status);
    if (status == Platform::NamedMutex::Status::Existed)
        sendAndExit(name);
    listen(name, status);
}

PipeComm::~PipeComm()
{
    // A handler may destroy the channel from inside a socket's signal: no
    // socket goes at once, and none reports to the channel any more.
    dispose(m_current);
    for (QLocalSocket *socket : qAsConst(m_waiting))
        dispose(socket);
    for (QLocalSocket *socket : qAsConst(m_deletionList))
        dispose(socket);
}

PipeComm *PipeComm::instance()
{
    static PipeComm channel("VelmorineLive");
    Logging::ObjectNDC ndc(channel.m_logContext);
    log4cxx::Logger *logger = channel.m_logContext.logger(&channel);
    VLX_LOG(logger, TRACE, "(%1:%2) PipeComm singleton", QStringLiteral(__FILE__), __LINE__);
    return &channel;
}

void PipeComm::registerCommand(const std::string &command, Handler handler)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_handlers.count(command) != 0) {
        LOG_FATAL("Attempt to register duplicate PipeComm command '%1'", shown(command));
        std::exit(1);
    }
    if (command.size() != kCommandLength) {
        LOG_FATAL("Attempt to register PipeComm command '%1' with invalid length", shown(command));
        std::exit(1);
    }
    if (command.find_first_not_of(kCommandCharacters) != std::string::npos) {
        LOG_FATAL("Attempt to register invalid PipeComm command '%1'", shown(command));
        std::exit(1);
    }
    m_handlers.emplace(command, std::move(handler));
}

void PipeComm::sendAndExit(const std::string &name)
{
    LOG_INFO("VLX Appears to be running. Sending instructions");
    connect(&m_sendingSocket, &QLocalSocket::errorOccurred, this, &PipeComm::errorHandler);
    m_sendingSocket.connectToServer(Platform::UserSocket::path(guardName(name)), QIODevice::WriteOnly);
    LOG_TRACE("Connect initialised");
    if (m_sendingSocket.waitForConnected(kSendWaitMs)) {
        LOG_TRACE("Done waiting for connect");
        m_sendingSocket.write(kSentMessage);
        m_sendingSocket.waitForBytesWritten(kSendWaitMs);
        m_sendingSocket.flush();
        LOG_TRACE("Flushed socket");
        m_sendingSocket.disconnectFromServer();
        if (m_sendingSocket.state() != QLocalSocket::UnconnectedState)
            m_sendingSocket.waitForDisconnected(kSendWaitMs);
    } else {
        LOG_FATAL("Connect failed %1 %2", 2, int(m_sendingSocket.error()));
    }
    std::exit(1);
}

void PipeComm::listen(const std::string &name, Platform::NamedMutex::Status mutexStatus)
{
    LOG_INFO("VLX is not running. Started pipe server");
    // Listening removes a socket file left behind by an ended server, which is
    // only safe while holding the mutex: without it the file may be a live
    // server's.
    if (mutexStatus == Platform::NamedMutex::Status::Ok)
        Platform::UserSocket::listen(*m_server, guardName(name));
    else
        LOG_ERROR("Pipe mutex not created (status %1), not listening", int(mutexStatus));
    connect(m_server, &QLocalServer::newConnection, this, &PipeComm::newConn);
}

void PipeComm::newConn()
{
    Logging::ObjectNDC ndc(m_logContext);
    // Inside a handler's own event loop a retired socket may still be in the
    // middle of the signal that called the handler: it waits for a later
    // connection then.
    if (m_socketSignalDepth == 0) {
        qDeleteAll(m_deletionList);
        m_deletionList.clear();
    }

    if (m_current) {
        LOG_WARN("Second incoming connection ignored.");
        while (QLocalSocket *socket = nextTrustedConnection()) {
            if (m_waiting.size() >= Platform::InstanceMessageServer::MaxWaitingConnections)
                drop(m_waiting.first());
            m_waiting.append(socket);
        }
        return;
    }
    QLocalSocket *socket = nextTrustedConnection();
    if (!socket)
        return;
    LOG_DEBUG("Receiving incoming connection.");
    makeCurrent(socket);
}

void PipeComm::limit(QLocalSocket *socket)
{
    // What a connection may hold in memory while it waits or sends is one
    // message: the rest stays with the sender.
    socket->setReadBufferSize(qint64(MaxMessageLength));
    // A sender writes its message and leaves: one that still holds its
    // connection after this long holds back every later one.
    const QPointer<PipeComm> alive(this);
    QTimer::singleShot(Platform::InstanceMessageServer::DeliveryTimeoutMs, socket, [alive, socket] {
        if (alive && socket->state() == QLocalSocket::ConnectedState)
            alive->expire(socket);
    });
}

void PipeComm::expire(QLocalSocket *socket)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (socket == m_current) {
        LOG_WARN("Connection still open after %1 ms, dropped", Platform::InstanceMessageServer::DeliveryTimeoutMs);
        queueSocketForDeletion();
    } else if (m_waiting.contains(socket)) {
        LOG_WARN("Waiting connection still open after %1 ms, dropped",
                 Platform::InstanceMessageServer::DeliveryTimeoutMs);
        drop(socket);
    }
}

void PipeComm::drop(QLocalSocket *socket)
{
    m_waiting.removeOne(socket);
    dispose(socket);
    socket->abort();
}

QLocalSocket *PipeComm::nextTrustedConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (Platform::UserSocket::isSameUser(*socket)) {
            limit(socket);
            return socket;
        }
        LOG_WARN("Connection from another user refused");
        socket->abort();
        dispose(socket);
    }
    return nullptr;
}

void PipeComm::makeCurrent(QLocalSocket *socket)
{
    m_current = socket;
    connect(socket, &QLocalSocket::readyRead, this, &PipeComm::readyRead);
    connect(socket, &QLocalSocket::disconnected, this, &PipeComm::disconnected);
}

// The slots that lead to handlers hold no log context scope: a handler may
// destroy the channel before such a scope would end.
void PipeComm::readyRead()
{
    const SocketSignalScope scope(this, m_socketSignalDepth);
    LOG_TRACE("Ready read.");
    const QPointer<PipeComm> alive(this);
    QLocalSocket *socket = m_current;
    while (socket) {
        const QByteArray bytes = socket->read(kReadSize);
        LOG_TRACE("Got: %1 state: %2 %3", bytes.size(), int(socket->state()),
                  int(QLocalSocket::ConnectedState));
        if (bytes.isEmpty())
            return;
        m_input.append(bytes.constData(), std::size_t(bytes.size()));
        processInput();
        if (!alive)
            return;
        socket = m_current;
        if (socket && !socket->isReadable())
            return;
    }
}

void PipeComm::processInput()
{
    LOG_TRACE("Processing input data '%1'", shown(m_input));
    if (m_input.size() <= kCommandLength)
        return;
    // Only the bytes that came since the last pass are searched.
    const std::size_t terminator = m_input.find(kTerminator, m_scanned);
    if (terminator == std::string::npos) {
        m_scanned = m_input.size();
        if (m_input.size() >= MaxMessageLength) {
            LOG_WARN("Input of %1 bytes without a message end dropped", qulonglong(m_input.size()));
            retireWithItsInput();
        }
        return;
    }
    // What follows the terminator has not been searched yet.
    m_scanned = 0;
    const auto entry = m_handlers.find(m_input.substr(0, kCommandLength));
    // The message leaves the buffer before anything it causes runs: a handler
    // may re-enter the channel, and a retirement reads the next connection's
    // bytes at once.
    if (entry == m_handlers.end()) {
        retireWithItsInput();
        return;
    }
    // A terminator inside the command matches no handler, so it lies past it.
    const std::string argument = m_input.substr(kCommandLength, terminator - kCommandLength);
    m_input.erase(0, terminator + 1);
    const Handler handler = entry->second;
    handler(argument);
}

void PipeComm::disconnected()
{
    const SocketSignalScope scope(this, m_socketSignalDepth);
    LOG_DEBUG("Disconnected");
    queueSocketForDeletion();
}

void PipeComm::queueSocketForDeletion()
{
    if (m_current) {
        disconnect(m_current, nullptr, this, nullptr);
        // Nothing more is read from it: unread bytes must not pile up in its
        // buffer until it is deleted. One that reports its end is closed already.
        if (m_current->state() != QLocalSocket::UnconnectedState)
            m_current->abort();
        m_deletionList.append(m_current);
    }
    m_current = nullptr;
    // The input belongs to the channel: a complete message that a departed
    // peer left in it is still handled, with the next bytes that come.
    LOG_TRACE("Queued disconnected for deletion");
    if (m_waiting.isEmpty())
        return;

    QLocalSocket *promoted = m_waiting.takeFirst();
    makeCurrent(promoted);
    // What it sent while it waited is read now: no further readyRead comes for it.
    const QPointer<PipeComm> alive(this);
    readyRead();
    // A peer that left while its connection waited gives no disconnected()
    // any more; it goes once its bytes are read, so nothing waits behind it.
    if (alive && m_current == promoted && promoted->state() != QLocalSocket::ConnectedState)
        queueSocketForDeletion();
}

void PipeComm::retireWithItsInput()
{
    // A peer that sends what no handler takes, or never ends its message,
    // is not believed in anything else it sent.
    m_input.clear();
    m_scanned = 0;
    queueSocketForDeletion();
}

void PipeComm::errorHandler(QLocalSocket::LocalSocketError socketError)
{
    Q_UNUSED(socketError)
    Logging::ObjectNDC ndc(m_logContext);
    LOG_FATAL("Socket error");
    std::exit(1);
}

void PipeComm::dispose(QLocalSocket *socket)
{
    if (!socket)
        return;
    disconnect(socket, nullptr, this, nullptr);
    socket->setParent(nullptr);
    socket->deleteLater();
}
