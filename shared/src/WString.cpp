/*
 * Converts between UTF-8 bytes and wide strings. The byte-taking constructors and append() share
 * one decoder, while Utf8String() encodes and also serves the stream operator. Malformed input
 * never fails in either direction: it becomes U+FFFD. One wchar_t stands for one whole code point,
 * so no surrogate pairs are built or joined.
 */
#include "WString.h"

#include <ostream>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isCharacter(char32_t value)
{
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// The length of the UTF-8 sequence that starts with lead, 0 for no lead byte.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms, and leads above F4 would exceed 0x10FFFF, so both
    // ranges count as no lead.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

void appendDecoded(std::wstring &out, const std::string &bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const int length = sequenceLength(lead);
        // The mask keeps the lead's payload bits: E2 82 AC starts with 2, grows to 0x82 and ends
        // as 0x20AC.
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        int taken = 1;
        // A sequence cut off by the end of the text is refused here, before the loop could read
        // past it.
        bool valid = length > 0 && i + std::size_t(length) <= bytes.size();
        for (; valid && taken < length; ++taken) {
            const auto next = static_cast<unsigned char>(bytes[i + std::size_t(taken)]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms and surrogates are no characters either.
        static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (value < smallest[length] || !isCharacter(value)))
            valid = false;
        if (valid) {
            out += wchar_t(value);
            i += std::size_t(length);
        } else {
            out += wchar_t(kReplacement);
            // Only one byte is skipped, so a character right after a broken sequence survives: E2
            // 82 41 gives two replacements and then "A".
            i += 1;
        }
    }
}

} // namespace

WString::WString(const std::string &bytes)
{
    appendDecoded(*this, bytes);
}

// The pointer must not be null, and the text ends at its first zero byte.
WString::WString(const char *bytes)
    : WString(std::string(bytes))
{
}

WString::WString(const std::wstring &text)
    : std::wstring(text)
{
}

WString::WString(const wchar_t *text)
    : std::wstring(text)
{
}

WString::WString(const std::wstring &text, const std::string &bytes)
    : std::wstring(text)
{
    appendDecoded(*this, bytes);
}

WString::WString(const std::wstring &text, wchar_t character)
    : std::wstring(text)
{
    push_back(character);
}

WString &WString::append(const std::string &bytes)
{
    appendDecoded(*this, bytes);
    return *this;
}

WString &WString::append(const std::wstring &text)
{
    std::wstring::append(text);
    return *this;
}

std::string Utf8String(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t unit : text) {
        char32_t value = char32_t(unit);
        // Surrogates and values above 0x10FFFF have no UTF-8 form, so they are replaced before
        // encoding.
        if (!isCharacter(value))
            value = kReplacement;
        if (value < 0x80) {
            out += char(value);
        } else if (value < 0x800) {
            out += char(0xC0 | (value >> 6));
            out += char(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            out += char(0xE0 | (value >> 12));
            out += char(0x80 | ((value >> 6) & 0x3F));
            out += char(0x80 | (value & 0x3F));
        } else {
            out += char(0xF0 | (value >> 18));
            out += char(0x80 | ((value >> 12) & 0x3F));
            out += char(0x80 | ((value >> 6) & 0x3F));
            out += char(0x80 | (value & 0x3F));
        }
    }
    return out;
}

std::ostream &operator<<(std::ostream &stream, const WString &text)
{
    return stream << Utf8String(text);
}
