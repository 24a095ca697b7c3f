#pragma once

#include "platform/RegistryLocation.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace Platform {

// A full registry key as the game list and installers write it,
// "HKEY_LOCAL_MACHINE\Software\Org\App\..." or "HKEY_CURRENT_USER\...", split
// into the hive and the key path below it for RegistryStore.
struct RegistryKeyPath final
{
    RegistryLocation::Hive hive = RegistryLocation::Hive::LocalMachine;
    QString keyPath;

    // The hive's name is matched ignoring case, as the registry does; "\" and
    // "/" both separate. Any other root, or no separator after it, is none.
    static std::optional<RegistryKeyPath> parse(const QString &fullKey);
    // A key path's components, at every "\" and "/", empty ones kept.
    static QStringList components(const QString &keyPath);
};

} // namespace Platform
