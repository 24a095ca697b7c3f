#pragma once

#include "core/StringMultimap.h"

#include <string>

namespace TestSupport {

// A game list entry with every key the catalogue requires, for tests that
// add what they are about (an id, setup parameters) to it. Its download
// source is of type 5 (none).
StringMultimap minimalGameEntry(const std::string &name, const std::string &installLogSize = "1");
// A game with the identifier `name` found through its own registry key:
// its folder in the value "Path", the executable "e" in it, the uninstaller
// file-name pattern as given.
StringMultimap installedGameEntry(const std::string &name, const std::string &uninstaller,
                                  const std::string &gameKey);
// The same with the given integration level and the inner "Source" record
// (keys "type", "size", "location" ...).
StringMultimap gameEntryWithSource(const std::string &name, const std::string &integrationLevel,
                                   const StringMultimap &source);
// The entry with its inner "Source" record replaced.
StringMultimap withSource(const StringMultimap &entry, const StringMultimap &source);

} // namespace TestSupport
