/*
 * Accepts SOCKS5 clients on a loopback port and joins each one to the same target port, whatever
 * host and port it asked for. Each accepted socket gets a RelayConnection that reads the greeting
 * and the request, reports the host through a callback, connects to the target and then copies
 * bytes both ways. The callback appends to the list of hosts under a mutex, which requestedHosts()
 * also takes, so the list can be read from another thread.
 */
#include "support/http/Socks5Relay.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QtEndian>
#include <QTcpSocket>

#include <functional>

namespace TestSupport {

namespace {

// One client connection: the SOCKS5 greeting and request (RFC 1928, no
// authentication, CONNECT only), then bytes both ways until either side ends.
class RelayConnection final : public QObject
{
public:
    // The client socket becomes the parent, so deleting it also deletes this object and the target
    // socket.
    RelayConnection(QTcpSocket *client, quint16 targetPort, std::function<void(const QString &)> onHost)
        : QObject(client)
        , m_client(client)
        , m_targetPort(targetPort)
        , m_onHost(std::move(onHost))
    {
        connect(client, &QTcpSocket::readyRead, this, &RelayConnection::readClient);
        connect(client, &QTcpSocket::disconnected, this, [this] { closeBoth(); });
    }

private:
    enum class Stage { Greeting, Request, Connecting, Relaying };

    // TCP may split a message or join several, so input gathers in m_pending and each stage takes
    // only what is complete. The checks run in sequence, so a greeting and request that arrive
    // together are both handled in one call.
    void readClient()
    {
        m_pending += m_client->readAll();
        if (m_stage == Stage::Greeting && m_pending.size() >= 2) {
            // The second byte counts the methods offered: 05 01 00 makes 2 + 1 = 3 bytes.
            const int length = 2 + quint8(m_pending.at(1));
            if (m_pending.size() < length)
                return;
            m_pending.remove(0, length);
            // The explicit size keeps the zero byte, which would otherwise end the string.
            m_client->write(QByteArray("\x05\x00", 2));
            m_stage = Stage::Request;
        }
        if (m_stage == Stage::Request)
            readRequest();
        if (m_stage == Stage::Relaying && !m_pending.isEmpty()) {
            m_target->write(m_pending);
            m_pending.clear();
        }
    }

    void readRequest()
    {
        // Five bytes reach as far as the length byte of a host name, which the sizes below depend
        // on.
        if (m_pending.size() < 5)
            return;
        QString host;
        int length = 0;
        switch (m_pending.at(3)) {
        case 1:
            length = 4 + 4 + 2;
            if (m_pending.size() >= length)
                host = QHostAddress(qFromBigEndian<quint32>(m_pending.constData() + 4)).toString();
            break;
        case 3:
            // For "x.example.com", 13 characters, the request is 5 + 13 + 2 = 20 bytes. The name
            // may still be cut short here, but the size check below returns before it is used.
            length = 5 + quint8(m_pending.at(4)) + 2;
            host = QString::fromLatin1(m_pending.mid(5, quint8(m_pending.at(4))));
            break;
        case 4:
            length = 4 + 16 + 2;
            if (m_pending.size() >= length)
                host = QHostAddress(reinterpret_cast<const quint8 *>(m_pending.constData() + 4)).toString();
            break;
        default:
            m_client->abort();
            return;
        }
        if (m_pending.size() < length)
            return;
        // Removes only the request: bytes the client sent early stay in m_pending until the target
        // is connected.
        m_pending.remove(0, length);
        m_onHost(host);
        m_stage = Stage::Connecting;
        m_target = new QTcpSocket(this);
        connect(m_target, &QTcpSocket::connected, this, [this] {
            // Success is reported only once the target is connected; the bound address and port in
            // the reply are left as zeros.
            m_client->write(QByteArray("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            m_stage = Stage::Relaying;
            if (!m_pending.isEmpty()) {
                m_target->write(m_pending);
                m_pending.clear();
            }
        });
        connect(m_target, &QTcpSocket::readyRead, this, [this] { m_client->write(m_target->readAll()); });
        connect(m_target, &QTcpSocket::disconnected, this, [this] { closeBoth(); });
        m_target->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }

    // Either side's end closes the other. Closing can emit disconnected and come back here, which
    // the state checks allow for. Deletion is deferred because this runs inside a signal of one of
    // the sockets.
    void closeBoth()
    {
        if (m_target && m_target->state() != QAbstractSocket::UnconnectedState)
            m_target->disconnectFromHost();
        if (m_client->state() != QAbstractSocket::UnconnectedState)
            m_client->disconnectFromHost();
        m_client->deleteLater();
    }

    QTcpSocket *m_client;
    QTcpSocket *m_target = nullptr;
    quint16 m_targetPort;
    std::function<void(const QString &)> m_onHost;
    Stage m_stage = Stage::Greeting;
    QByteArray m_pending;
};

} // namespace

Socks5Relay::Socks5Relay(quint16 targetPort, QObject *parent)
    : QObject(parent)
    , m_targetPort(targetPort)
{
    connect(&m_server, &QTcpServer::newConnection, this, &Socks5Relay::accept);
}

Socks5Relay::~Socks5Relay() = default;

bool Socks5Relay::listen()
{
    // With no port given the system picks a free one, so proxy() is useful only after this
    // succeeds.
    return m_server.listen(QHostAddress::LocalHost);
}

QNetworkProxy Socks5Relay::proxy() const
{
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), m_server.serverPort());
}

QStringList Socks5Relay::requestedHosts() const
{
    QMutexLocker lock(&m_mutex);
    return m_hosts;
}

void Socks5Relay::accept()
{
    // One signal may stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket *client = m_server.nextPendingConnection()) {
        new RelayConnection(client, m_targetPort, [this](const QString &host) {
            QMutexLocker lock(&m_mutex);
            m_hosts.append(host);
        });
    }
}

} // namespace TestSupport
