/*
 * Wraps each accepted descriptor in a socket and hands that to a connection object parented to the
 * listener, after telling the accepted callback. A null identity gives plain TCP; otherwise the
 * certificate chain and key go onto the socket first.
 */
#include "support/http/HttpFixtureListener.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace TestSupport {

HttpFixtureListener::HttpFixtureListener(const TlsIdentity &identity,
                                         HttpFixtureConnection::Dispatcher dispatcher,
                                         std::function<void()> accepted)
    : m_identity(identity)
    , m_dispatcher(std::move(dispatcher))
    , m_accepted(std::move(accepted))
{
}

void HttpFixtureListener::shutDown()
{
    close();
    // Deletes at once rather than through the event loop, so it has to run on the listener's own
    // thread.
    qDeleteAll(findChildren<HttpFixtureConnection *>(QString(), Qt::FindDirectChildrenOnly));
}

void HttpFixtureListener::incomingConnection(qintptr descriptor)
{
    m_accepted();
    if (m_identity.isNull()) {
        auto *socket = new QTcpSocket;
        socket->setSocketDescriptor(descriptor);
        new HttpFixtureConnection(socket, false, m_dispatcher, this);
        return;
    }
    auto *socket = new QSslSocket;
    socket->setSocketDescriptor(descriptor);
    QSslConfiguration configuration = socket->sslConfiguration();
    configuration.setLocalCertificateChain(QList<QSslCertificate>{m_identity.certificate}
                                           + m_identity.chain);
    configuration.setPrivateKey(m_identity.key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(configuration);
    // A handshake the client refuses simply ends the connection.
    auto *connection = new HttpFixtureConnection(socket, true, m_dispatcher, this);
    connect(socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), connection,
            [socket] { socket->abort(); });
    // Comes last: the certificate, the key and the error handler must be in place before the
    // handshake begins.
    socket->startServerEncryption();
}

} // namespace TestSupport
