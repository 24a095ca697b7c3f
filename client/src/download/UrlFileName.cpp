/*
 * Returns the last non-empty path part: "/a/b/" gives "b", "/" an empty string.
 */
#include "download/UrlFileName.h"

#include <QUrl>

QString fileNameFromUrl(const QUrl &url)
{
    const QStringList parts = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.constLast();
}
