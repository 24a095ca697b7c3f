#include "InstallFolder.h"

#include "ProgramPaths.h"
#include "Registry.h"

std::wstring installFolder()
{
    const std::wstring valuePath = L"Software\\Velmorworks\\VelmorineLive\\InstallDir";
    if (registryValueExists(RegistryHive::LocalMachine, valuePath, kAnyRegistryType))
        return readRegistryString(RegistryHive::LocalMachine, valuePath, kAnyRegistryType);
    return moduleDirectory();
}
