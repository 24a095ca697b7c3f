/*
 * Puts a SOCKS5 relay in front of an HTTP fixture and builds URLs with a chosen host name; a guard
 * object sets the process-wide Qt proxy and resets it to none.
 */
#include "support/http/NamedServer.h"

namespace TestSupport {

bool NamedServer::start(const TlsIdentity &identity)
{
    if (!identity.isNull())
        server.setTlsIdentity(identity);
    if (!server.listen())
        return false;
    // The relay needs the port the fixture was given, so it can only be made once listen() has
    // succeeded.
    relay = std::make_unique<Socks5Relay>(server.port());
    return relay->listen();
}

QUrl NamedServer::url(const QString &host, const QString &path) const
{
    QUrl url = server.url(path);
    url.setHost(host);
    return url;
}

ApplicationProxy::ApplicationProxy(const QNetworkProxy &proxy)
{
    QNetworkProxy::setApplicationProxy(proxy);
}

ApplicationProxy::~ApplicationProxy()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

} // namespace TestSupport
