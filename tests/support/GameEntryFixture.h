#pragma once

#include "core/StringMultimap.h"

#include <string>

namespace TestSupport {

// A game list entry with every key the catalogue requires, for tests that
// add what they are about (an id, setup parameters) to it. Its download
// source is of type 5 (none).
StringMultimap minimalGameEntry(const std::string &name, const std::string &installLogSize = "1");
// The same with the given integration level and the inner "Source" record
// (keys "type", "size", "location" ...).
StringMultimap gameEntryWithSource(const std::string &name, const std::string &integrationLevel,
                                   const StringMultimap &source);

} // namespace TestSupport
