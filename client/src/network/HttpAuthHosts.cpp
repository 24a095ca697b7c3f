#include "network/HttpAuthHosts.h"

#include "network/WebAddress.h"
#include "settings/Settings.h"

#include <QMutexLocker>
#include <QUrl>

namespace {

// "scheme://host:port" in lower case, or an empty text for an address that is
// not a web address.
QString originOf(const QUrl &address)
{
    if (!isWebAddress(address))
        return QString();
    const QString scheme = address.scheme().toLower();
    const int port = address.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QStringLiteral("://") + address.host().toLower() + QLatin1Char(':') + QString::number(port);
}

} // namespace

HttpAuthHosts &HttpAuthHosts::instance()
{
    static HttpAuthHosts hosts;
    return hosts;
}

void HttpAuthHosts::allow(const QUrl &address)
{
    const QString origin = originOf(address);
    if (origin.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_origins.insert(origin);
}

bool HttpAuthHosts::isAllowed(const QUrl &address) const
{
    const QString wanted = originOf(address);
    if (wanted.isEmpty())
        return false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_origins.contains(wanted))
            return true;
    }
    // The environment follows the marker file of the moment, so its bases are
    // asked for on every challenge.
    Settings *settings = Settings::instance();
    return wanted == originOf(QUrl(settings->getUiBaseUrl()))
        || wanted == originOf(QUrl(settings->getConfigBaseUrl()));
}
