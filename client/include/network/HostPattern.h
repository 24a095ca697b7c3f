#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// Host patterns as the client's tables key them: a name applies to itself and
// to every host below it at any depth, and so does "*." followed by the name.

// The domain suffixes of a host, lower-cased, from the last label to the
// whole host. An empty last label (a name ending in a dot) is a suffix of its
// own; the next label then starts afresh instead of joining it.
QStringList hostSuffixes(const QString &host);

// Whether the pattern applies to the host.
bool hostMatchesPattern(const QString &host, const QString &pattern);

// One value per suffix of the host that the table knows, from the shortest
// suffix to the whole host; for each suffix the exact key wins over its "*."
// form, never both.
template<typename Value>
QList<Value> hostPatternValues(const QString &host, const QHash<QString, Value> &table)
{
    QList<Value> values;
    for (const QString &suffix : hostSuffixes(host)) {
        auto found = table.constFind(suffix);
        if (found == table.constEnd())
            found = table.constFind(QStringLiteral("*.") + suffix);
        if (found != table.constEnd())
            values.append(found.value());
    }
    return values;
}
