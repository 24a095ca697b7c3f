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

bool RegistryReadPass::active()
{
    return currentPass != nullptr;
}

QStringList RegistryReadPass::entries(const QString &dir, QDir::Filters kind)
{
    if (!currentPass)
        return QDir(dir).entryList(kind);
    const auto key = std::make_pair(dir, int(kind));
    const auto found = currentPass->m_entries.find(key);
    if (found != currentPass->m_entries.end())
        return found->second;
    return currentPass->m_entries.emplace(key, QDir(dir).entryList(kind)).first->second;
}

void RegistryReadPass::forgetEntries()
{
    if (currentPass)
        currentPass->m_entries.clear();
}

} // namespace Platform
