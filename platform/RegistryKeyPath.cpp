/*
 * Splits a full key at its first separator into hive and key path, and a key path into components,
 * both by one shared expression.
 */
#include "platform/RegistryKeyPath.h"

#include <QRegularExpression>

namespace Platform {

namespace {

// Compiled once: a game's keys are looked up for every game of the list.
const QRegularExpression &keySeparator()
{
    static const QRegularExpression separator(QStringLiteral("[\\\\/]"));
    return separator;
}

} // namespace

std::optional<RegistryKeyPath> RegistryKeyPath::parse(const QString &fullKey)
{
    const int separator = fullKey.indexOf(keySeparator());
    if (separator < 0)
        return std::nullopt;
    // "hkey_current_user/Software\App" has its first separator at 17, so the root is the 17
    // characters before it and the key path "Software\App".
    const QString root = fullKey.left(separator);
    for (const auto hive : {RegistryLocation::Hive::LocalMachine, RegistryLocation::Hive::CurrentUser}) {
        if (root.compare(RegistryLocation::hiveName(hive), Qt::CaseInsensitive) == 0)
            return RegistryKeyPath{hive, fullKey.mid(separator + 1)};
    }
    return std::nullopt;
}

QStringList RegistryKeyPath::components(const QString &keyPath)
{
    return keyPath.split(keySeparator());
}

} // namespace Platform
