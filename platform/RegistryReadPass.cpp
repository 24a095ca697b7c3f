#include "platform/RegistryReadPass.h"

#include "platform/RegistryStore.h"

namespace Platform {

namespace {

thread_local RegistryReadPass *currentPass = nullptr;

} // namespace

RegistryReadPass::RegistryReadPass()
{
    if (currentPass)
        return;
    currentPass = this;
    m_outermost = true;
}

RegistryReadPass::~RegistryReadPass()
{
    if (m_outermost)
        currentPass = nullptr;
}

std::shared_ptr<RegistryStore> RegistryReadPass::open(RegistryLocation::Hive hive, const QString &keyPath)
{
    if (!currentPass)
        return std::make_shared<RegistryStore>(hive, keyPath);
    std::shared_ptr<RegistryStore> &store = currentPass->m_stores[Key(hive, keyPath)];
    if (!store)
        store = std::make_shared<RegistryStore>(hive, keyPath);
    return store;
}

} // namespace Platform
