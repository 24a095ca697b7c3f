/*
 * Turns a printf-style format and its arguments into a std::string, with a stack buffer for short
 * results and a second pass for long ones; a formatting error gives an empty text.
 */
#include "StringFormat.h"

#include <cstdarg>
#include <cstdio>

std::string formatString(const char *format, ...)
{
    char buffer[4096];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The first vsnprintf uses up arguments, so a second pass needs its own copy.
    va_copy(again, arguments);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    std::string text;
    if (length < 0) {
        va_end(again);
        return text;
    }
    if (std::size_t(length) < sizeof buffer) {
        text.assign(buffer, std::size_t(length));
    } else {
        // Longer than the stack buffer: format again into a text of its size.
        text.resize(std::size_t(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}
