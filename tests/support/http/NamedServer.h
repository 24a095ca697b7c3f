#pragma once

#include "support/http/HttpFixtureServer.h"
#include "support/http/Socks5Relay.h"
#include "support/http/TlsIdentity.h"

#include <QNetworkProxy>
#include <QUrl>

#include <memory>

namespace TestSupport {

// A loopback server that answers for any host name: the relay takes the
// client's connection to whatever name it asks for to the fixture.
struct NamedServer
{
    HttpFixtureServer server;
    std::unique_ptr<Socks5Relay> relay;

    bool start(const TlsIdentity &identity = TlsIdentity());
    QUrl url(const QString &host, const QString &path) const;
};

// Sends every access manager and socket of the process through a proxy while
// it lives.
class ApplicationProxy final
{
public:
    explicit ApplicationProxy(const QNetworkProxy &proxy);
    ~ApplicationProxy();
    ApplicationProxy(const ApplicationProxy &) = delete;
    ApplicationProxy &operator=(const ApplicationProxy &) = delete;
};

} // namespace TestSupport
