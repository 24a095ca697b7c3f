#pragma once

#include "support/http/HttpFixtureConnection.h"
#include "support/http/TlsIdentity.h"

#include <QTcpServer>

#include <functional>

namespace TestSupport {

// The listening socket of the HTTP fixture. Each accepted connection becomes
// an HttpFixtureConnection child, encrypted first when an identity is set.
class HttpFixtureListener final : public QTcpServer
{
public:
    HttpFixtureListener(const TlsIdentity &identity, HttpFixtureConnection::Dispatcher dispatcher,
                        std::function<void()> accepted);

    // Stops listening and drops every open connection.
    void shutDown();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    const TlsIdentity m_identity;
    const HttpFixtureConnection::Dispatcher m_dispatcher;
    const std::function<void()> m_accepted;

    Q_DISABLE_COPY_MOVE(HttpFixtureListener)
};

} // namespace TestSupport
