#pragma once

#include "core/StringMultimap.h"

#include <string>

namespace TestSupport {

// A game list entry with every key the catalogue requires, for tests that
// add what they are about (an id, setup parameters) to it. Its download
// source is of type 5 (none).
StringMultimap minimalGameEntry(const std::string &name, const std::string &installLogSize = "1");

} // namespace TestSupport
