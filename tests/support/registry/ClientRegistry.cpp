/*
 * Gives tests the client's key in the per-user and machine-wide hives as two stores that live as
 * long as the process, with ways to empty them and to read a file behind them. clear() works
 * through the stores and leaves other keys alone, whereas clearAll() deletes the folder beneath
 * them and makes its root again.
 */
#include "support/registry/ClientRegistry.h"

#include "platform/RegistryLocation.h"
#include "platform/RegistryStore.h"
#include "support/base/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace ClientRegistry {

namespace {

const QString kAppKey = QStringLiteral("Software\\Velmorworks\\VelmorineLive");

} // namespace

Platform::RegistryStore &userStore()
{
    static Platform::RegistryStore store(Platform::RegistryLocation::Hive::CurrentUser, kAppKey);
    return store;
}

Platform::RegistryStore &machineStore()
{
    static Platform::RegistryStore store(Platform::RegistryLocation::Hive::LocalMachine, kAppKey);
    return store;
}

void clear()
{
    for (Platform::RegistryStore *store : {&userStore(), &machineStore()}) {
        store->remove(QString());
        store->sync();
    }
}

bool clearAll()
{
    // Without the sandbox's root this would be the user's own registry.
    if (!TestSupport::TestSandbox::removeFolder(Platform::RegistryLocation::root()))
        return false;
    Platform::RegistryLocation::createRoot();
    return true;
}

QVariant diskValue(const QString &file, const QString &key)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.ini"));
    // QSettings objects on one path share their data within a process, so the copy gets a path of
    // its own. A missing file answers like a missing key.
    if (!QFile::copy(file, copy))
        return QVariant();
    return QSettings(copy, QSettings::IniFormat).value(key);
}

} // namespace ClientRegistry
