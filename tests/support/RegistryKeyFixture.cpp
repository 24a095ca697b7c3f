/*
 * Splits the key into hive and path, sets the value in that store and answers whether sync()
 * succeeded; an unparsable key opens no store.
 */
#include "RegistryKeyFixture.h"

#include "platform/RegistryKeyPath.h"
#include "platform/RegistryStore.h"

namespace TestSupport {

bool writeKeyValue(const QString &key, const QString &name, const QVariant &value)
{
    const auto path = Platform::RegistryKeyPath::parse(key);
    if (!path)
        return false;
    Platform::RegistryStore store(path->hive, path->keyPath);
    store.setValue(name, value);
    return store.sync();
}

} // namespace TestSupport
