/*
 * Turns a full registry path into an open store by splitting it into hive and key path, then reads
 * single named values from that store as text.
 */
#include "InstallRegistry.h"

#include "platform/PathSegment.h"
#include "platform/RegistryKeyPath.h"
#include "platform/RegistryReadPass.h"

namespace InstallRegistry {

std::shared_ptr<Platform::RegistryStore> openKey(const QString &fullKey)
{
    const auto key = Platform::RegistryKeyPath::parse(fullKey);
    if (!key)
        return nullptr;
    return Platform::RegistryReadPass::open(key->hive, key->keyPath);
}

std::optional<QString> storedText(const Platform::RegistryStore *store, const QString &name)
{
    // openKey() may return null, so callers can pass its result on unchecked.
    if (!store || !Platform::isPlainPathSegment(name) || !store->contains(name))
        return std::nullopt;
    return store->value(name).toString();
}

} // namespace InstallRegistry
