#pragma once

#include <cstdint>
#include <string>

// The size of a file in bytes, -1 when it cannot be examined.
std::int64_t fileSize(const std::wstring &path);

// The text after the last backslash, the whole text when there is none.
std::string fileNameOf(const std::string &path);

// The folder of the running program, without a trailing "/".
std::wstring moduleDirectory();
// The file name of the running program.
std::wstring moduleFileName();
