#pragma once

#include <string>

namespace Platform {

// The path of the running program's file, as the system knows it; empty
// when it cannot be read.
std::string executablePath();

} // namespace Platform
