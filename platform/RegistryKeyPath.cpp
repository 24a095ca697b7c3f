#include "platform/RegistryKeyPath.h"

#include <QRegularExpression>

namespace Platform {

std::optional<RegistryKeyPath> RegistryKeyPath::parse(const QString &fullKey)
{
    const int separator = fullKey.indexOf(QRegularExpression(QStringLiteral("[\\\\/]")));
    if (separator < 0)
        return std::nullopt;
    const QString root = fullKey.left(separator);
    for (const auto hive : {RegistryLocation::Hive::LocalMachine, RegistryLocation::Hive::CurrentUser}) {
        if (root.compare(RegistryLocation::hiveName(hive), Qt::CaseInsensitive) == 0)
            return RegistryKeyPath{hive, fullKey.mid(separator + 1)};
    }
    return std::nullopt;
}

} // namespace Platform
