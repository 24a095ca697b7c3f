#pragma once

#include <string>

// printf-style formatting into a byte text ("%lld" for 64-bit values; wide
// texts are passed through Utf8String first). The whole result is returned,
// however long.
std::string formatString(const char *format, ...) __attribute__((format(printf, 1, 2)));
