#pragma once

#include <string>

// The text form of a digest: each byte as two upper-case hexadecimal
// characters, high half first. Header-only, so the client and the native
// programs write digests the same way without sharing a library.
inline std::string hexText(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0x0F];
    }
    return text;
}
