#pragma once

#include "WString.h"
#include "platform/RegistryLocation.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Platform {
class RegistryStore;
}

// Registry access of the native programs on the registry stand-in, so that
// they read what the client's settings wrote. A registry path joins the key
// path and the value name: "Software\Velmorworks\VelmorineLive\InstallDir";
// it is split at its last "\" that follows no "\", so a "\" doubled inside a
// value name stays in the name. Reads never throw; writes throw SeriousError.
//
// The stand-in keeps no value types: texts and numbers are one kind (a number
// written as a DWORD is stored as a signed 32-bit number and reads "-1" for
// 0xFFFFFFFF), lists another. A typed read accepts REG_SZ for a text or a
// number, REG_DWORD for a text that is a signed 32-bit decimal number and
// REG_MULTI_SZ for a list.
using RegistryHive = Platform::RegistryLocation::Hive;

constexpr int kAnyRegistryType = -1;
constexpr int kRegistryString = 1;       // REG_SZ
constexpr int kRegistryDword = 4;        // REG_DWORD
constexpr int kRegistryMultiString = 7;  // REG_MULTI_SZ

// The key, or none when it is to be read and does not exist. A writable key
// is made by its first write. There is one view of the machine-wide keys, so
// the 64-bit flag changes nothing.
std::unique_ptr<Platform::RegistryStore> openRegistryKey(RegistryHive hive, const std::wstring &keyPath,
                                                         bool writable, bool view64 = false);
// True when the key holds values, or is the file that keeps them (keys above
// that file level count only when their own file exists).
bool registryKeyExists(RegistryHive hive, const std::wstring &keyPath);
bool registryValueExists(RegistryHive hive, const std::wstring &registryPath, int expectedType);
// The value as text: a list as its texts, each followed by a zero character,
// and one more zero at its end. Empty when the value is missing, of another
// type or larger than 8,192 bytes in UTF-16 with its terminating zero.
WString readRegistryString(RegistryHive hive, const std::wstring &registryPath, int expectedType);

void writeRegistryDword(RegistryHive hive, const std::wstring &registryPath, std::uint32_t value);
void writeRegistryString(RegistryHive hive, const std::wstring &keyPath, const std::wstring &valueName,
                         const std::wstring &text);
void writeRegistryString(RegistryHive hive, const std::wstring &registryPath, const std::wstring &text);
// Removes the value; a value that does not exist is no failure.
void deleteRegistryValue(RegistryHive hive, const std::wstring &registryPath);

// Takes the hive named by the path's first component ("HKLM",
// "HKEY_LOCAL_MACHINE", "HKCU", "HKEY_CURRENT_USER") and cuts it and its
// "\" off the path. False, and nothing changed, for another first component
// or a path of one component.
bool parseRegistryHive(RegistryHive &hive, std::wstring &path);
