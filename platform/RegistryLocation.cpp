/*
 * Derives the registry's folders from one root, worked out anew at each call, so a change of the
 * environment moves later paths but not those already handed to QSettings.
 */
#include "platform/RegistryLocation.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

namespace Platform {

QString RegistryLocation::root()
{
    const QString configured = qEnvironmentVariable("VLX_REGISTRY_ROOT");
    // A variable set to an empty text counts as unset.
    if (!configured.isEmpty())
        return QDir::cleanPath(configured);
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Velmorworks/registry");
}

QString RegistryLocation::hiveName(Hive hive)
{
    return hive == Hive::LocalMachine ? QStringLiteral("HKEY_LOCAL_MACHINE")
                                      : QStringLiteral("HKEY_CURRENT_USER");
}

QString RegistryLocation::hiveFolder(Hive hive)
{
    return root() + QLatin1Char('/') + hiveName(hive);
}

void RegistryLocation::createRoot()
{
    const QString rootPath = root();
    QDir().mkpath(rootPath);
    // mkpath leaves the mode to the umask, and a root that already existed may be more open.
    QFile::setPermissions(rootPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void RegistryLocation::installForSettings()
{
    createRoot();
    // Only QSettings objects made after this call use the new paths.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       hiveFolder(Hive::CurrentUser) + QStringLiteral("/Software"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                       hiveFolder(Hive::LocalMachine) + QStringLiteral("/Software"));
}

} // namespace Platform
