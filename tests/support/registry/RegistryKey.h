#pragma once

#include <QString>
#include <QVariant>

#include <memory>

namespace Platform {
class RegistryStore;
}

namespace TestSupport {

// A key of the registry stand-in by its full path ("HKEY_...\Software\...");
// null when the path is refused.
std::unique_ptr<Platform::RegistryStore> openRegistryKey(const QString &keyPath);
// Writes one value under the key and flushes it to disk; false when that failed.
bool writeRegistryValue(const QString &keyPath, const QString &name, const QVariant &value);
// One value under the key; invalid when the key path is refused or the value absent.
QVariant readRegistryValue(const QString &keyPath, const QString &name);

} // namespace TestSupport
