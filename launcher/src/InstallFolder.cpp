/*
 * Finds the installation folder and words the reason for starting nothing from it.
 */
#include "InstallFolder.h"

#include "ProgramPaths.h"
#include "Registry.h"
#include "platform/FolderWriters.h"

std::wstring installFolder()
{
    const std::wstring valuePath = L"Software\\Velmorworks\\VelmorineLive\\InstallDir";
    if (registryValueExists(RegistryHive::LocalMachine, valuePath, kAnyRegistryType))
        return readRegistryString(RegistryHive::LocalMachine, valuePath, kAnyRegistryType);
    return moduleDirectory();
}

QString installFolderRefusal(const QString &folder)
{
    const QString otherWriters = Platform::FolderWriters::otherWriters(folder);
    if (otherWriters.isEmpty())
        return QString();
    // Both texts are filled in one pass, so a "%2" within the folder's name stays as it is.
    return QStringLiteral("the installation folder %1 is no folder or other users may write in it: %2")
        .arg(folder, otherWriters);
}
