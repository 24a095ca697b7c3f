#include "network/HttpAuthHosts.h"

#include "settings/Settings.h"

#include <QMutexLocker>
#include <QUrl>

namespace {

QString hostOf(const QString &address)
{
    return QUrl(address).host().toLower();
}

} // namespace

HttpAuthHosts &HttpAuthHosts::instance()
{
    static HttpAuthHosts hosts;
    return hosts;
}

void HttpAuthHosts::allow(const QUrl &address)
{
    const QString host = address.host().toLower();
    if (host.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    m_hosts.insert(host);
}

bool HttpAuthHosts::isAllowed(const QString &host) const
{
    const QString wanted = host.toLower();
    if (wanted.isEmpty())
        return false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_hosts.contains(wanted))
            return true;
    }
    // The environment follows the marker file of the moment, so its hosts are
    // asked for on every challenge.
    Settings *settings = Settings::instance();
    return wanted == hostOf(settings->getUiBaseUrl()) || wanted == hostOf(settings->getConfigBaseUrl());
}
