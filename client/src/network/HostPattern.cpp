/*
 * Matches a host against a pattern through the host's dot-separated endings, shortest first.
 */
#include "network/HostPattern.h"

QStringList hostSuffixes(const QString &host)
{
    const QStringList labels = host.toLower().split(QLatin1Char('.'));
    QStringList suffixes;
    QString suffix;
    for (auto label = labels.crbegin(); label != labels.crend(); ++label) {
        suffix = suffix.isEmpty() ? *label : *label + QLatin1Char('.') + suffix;
        suffixes.append(suffix);
    }
    return suffixes;
}

bool hostMatchesPattern(const QString &host, const QString &pattern)
{
    for (const QString &suffix : hostSuffixes(host)) {
        // For host "a.b.c" both "b.c" and "*.b.c" match, and either also matches "b.c" itself;
        // only the host is lower-cased, so patterns must be lower case already.
        if (pattern == suffix || pattern == QStringLiteral("*.") + suffix)
            return true;
    }
    return false;
}
