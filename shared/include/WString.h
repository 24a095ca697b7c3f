#pragma once

#include <iosfwd>
#include <string>

// A wide text made from byte texts. ASCII bytes become the characters of the
// same value; bytes from 0x80 on are read as UTF-8 (the launcher's arguments
// are UTF-8), a byte that starts no valid sequence giving U+FFFD.
class WString : public std::wstring
{
public:
    WString() = default;
    WString(const std::string &bytes);
    WString(const char *bytes);
    WString(const std::wstring &text);
    WString(const wchar_t *text);
    WString(const std::wstring &text, const std::string &bytes);
    WString(const std::wstring &text, wchar_t character);

    WString &append(const std::string &bytes);
    WString &append(const std::wstring &text);
};

// The text in UTF-8. A value that is no character (a lone surrogate, a number
// above U+10FFFF) becomes U+FFFD.
std::string Utf8String(const std::wstring &text);

// Writes the text in UTF-8.
std::ostream &operator<<(std::ostream &stream, const WString &text);
