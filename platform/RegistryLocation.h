#pragma once

#include <QString>

namespace Platform {

// Where the registry stand-in keeps its files: one folder per hive under one
// root, so that a default QSettings, the client's stores, the launcher and test
// fixtures all meet in the same INI files.
class RegistryLocation final
{
public:
    enum class Hive { LocalMachine, CurrentUser };

    // $VLX_REGISTRY_ROOT, else $XDG_CONFIG_HOME/Velmorworks/registry.
    static QString root();
    // <root>/HKEY_LOCAL_MACHINE or <root>/HKEY_CURRENT_USER.
    static QString hiveFolder(Hive hive);
    static QString hiveName(Hive hive);

    // Creates the root with mode 0700: the stores hold passwords and cookies.
    static void createRoot();

    // Points QSettings' native format at the hives' "Software" folders
    // (per user and machine-wide) and creates the root.
    static void installForSettings();
};

} // namespace Platform
