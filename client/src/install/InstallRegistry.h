#pragma once

#include "platform/RegistryStore.h"

#include <QString>

#include <memory>
#include <optional>

// Reading the registry keys and values that a game list names for an install.
namespace InstallRegistry {

// The key a game list names in full ("HKEY_LOCAL_MACHINE\..."); any other
// root holds nothing. Shared with the rest of a RegistryReadPass.
std::shared_ptr<Platform::RegistryStore> openKey(const QString &fullKey);

// A value the game list names under one of its keys: one plain name, never a
// path into other keys. None when the key or the value is missing.
std::optional<QString> storedText(const Platform::RegistryStore *store, const QString &name);

} // namespace InstallRegistry
