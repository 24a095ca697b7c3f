#pragma once

#include <utility>

// Splits a text at its last separator, reading from the end: a separator
// right after a backslash is passed over together with that backslash, so a
// "\/" in an address or a doubled "\" in a registry value name does not split.
// Without a separator, the part before is empty and the part after is the
// whole text.
template<typename Text>
std::pair<Text, Text> splitAtLastSeparator(const Text &text, typename Text::value_type separator)
{
    const typename Text::value_type backslash('\\');
    std::size_t position = text.size();
    while (position > 0) {
        const std::size_t at = position - 1;
        if (text[at] != separator) {
            position = at;
            continue;
        }
        if (at > 0 && text[at - 1] == backslash) {
            position = at - 1;
            continue;
        }
        return {text.substr(0, at), text.substr(at + 1)};
    }
    return {Text(), text};
}
