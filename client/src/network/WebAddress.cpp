/*
 * Decides which URLs count as web addresses and which redirects may be followed.
 */
#include "network/WebAddress.h"

#include <QUrl>

namespace {

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

} // namespace

bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

bool isFollowableRedirect(const QUrl &from, const QUrl &to)
{
    // From https only https passes; from http both do, while "file:" or "data:" targets never
    // pass.
    return isWebAddress(to) && (isHttps(to) || !isHttps(from));
}
