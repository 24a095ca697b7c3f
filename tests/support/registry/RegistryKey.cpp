/*
 * Reaches single registry values by full key path. Each read or write parses the path and opens a
 * store of its own, which is gone when the call returns.
 */
#include "support/registry/RegistryKey.h"

#include "platform/RegistryKeyPath.h"
#include "platform/RegistryStore.h"

namespace TestSupport {

std::unique_ptr<Platform::RegistryStore> openRegistryKey(const QString &keyPath)
{
    const auto path = Platform::RegistryKeyPath::parse(keyPath);
    return path ? std::make_unique<Platform::RegistryStore>(path->hive, path->keyPath) : nullptr;
}

bool writeRegistryValue(const QString &keyPath, const QString &name, const QVariant &value)
{
    const auto store = openRegistryKey(keyPath);
    if (!store)
        return false;
    store->setValue(name, value);
    // setValue() reports nothing here, so the flush decides the result.
    return store->sync();
}

QVariant readRegistryValue(const QString &keyPath, const QString &name)
{
    const auto store = openRegistryKey(keyPath);
    return store ? store->value(name) : QVariant();
}

} // namespace TestSupport
