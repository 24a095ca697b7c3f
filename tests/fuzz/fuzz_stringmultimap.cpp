// sources: shared/src/records/StringMultimap.cpp shared/src/records/EscapedTextCutter.cpp
//
// Reads any bytes as StringMultimap text; the map read must be the one the
// rule gives level by level, its keys must be in order, and where the writer
// can represent the map, writing it and reading it back must give the same
// map. Also cuts the bytes with splitEscaped,
// checks the pieces against a byte-by-byte reading of the rule, and checks
// that escaping and joining the pieces cuts back into the same pieces.
#include "records/StringMultimap.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each level of nesting doubles the backslashes of the written text; deeper
// maps make texts too large to be worth writing here.
const int kMaxWrittenDepth = 10;

// The writer copies keys unescaped, so a key holding a line feed or a
// backslash cannot come back.
bool writable(const StringMultimap &map, int depth)
{
    if (depth > kMaxWrittenDepth)
        return false;
    const auto plainKey = [](const std::string &key) {
        return key.find_first_of("\n\\") == std::string::npos;
    };
    for (const auto &entry : map.elements()) {
        if (!plainKey(entry.first))
            return false;
    }
    for (const auto &entry : map.children()) {
        if (!plainKey(entry.first))
            return false;
        for (const StringMultimap &child : entry.second) {
            if (!writable(child, depth + 1))
                return false;
        }
    }
    return true;
}

// Keys rise strictly at every level, however the text ordered them.
template<typename Entries>
void checkKeysRise(const Entries &entries)
{
    const std::string *previous = nullptr;
    for (const auto &entry : entries) {
        if (previous && !(*previous < entry.first))
            std::abort();
        previous = &entry.first;
    }
}

void checkOrder(const StringMultimap &map)
{
    checkKeysRise(map.elements());
    checkKeysRise(map.children());
    for (const auto &entry : map.children()) {
        for (const StringMultimap &child : entry.second)
            checkOrder(child);
    }
}

void checkRoundTrip(const StringMultimap &map)
{
    if (!writable(map, 0))
        return;
    std::string text;
    map.encode(text);
    StringMultimap again;
    again.parse(text);
    if (again != map)
        std::abort();
}

// The cutting rule read byte by byte: an escape byte takes the next byte
// literally, an unescaped separator ends the piece.
std::vector<std::string> cutByteByByte(const std::string &text, char separator, char escape)
{
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    std::string piece;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == separator) {
            pieces.push_back(piece);
            piece.clear();
        } else if (text[i] == escape) {
            if (++i < text.size())
                piece += text[i];
        } else {
            piece += text[i];
        }
    }
    pieces.push_back(piece);
    return pieces;
}

// The reading rule level by level: lines cut byte by byte, the key before
// the first ": ", a "Nested#" value read as a text of its own below the
// depth limit and skipped at it.
StringMultimap readByRule(const std::string &text, int depth)
{
    StringMultimap map;
    for (const std::string &line : cutByteByByte(text, '\n', '\\')) {
        const std::size_t separator = line.find(": ");
        if (separator == std::string::npos || separator == 0)
            continue;
        const std::string key = line.substr(0, separator);
        const std::string value = line.substr(separator + 2);
        if (key.compare(0, 7, "Nested#") != 0)
            map.add(key, value);
        else if (depth < StringMultimap::MaxNestingDepth)
            map.addChild(key.substr(7), readByRule(value, depth + 1));
    }
    return map;
}

void checkSplit(const std::string &text, char separator, char escape)
{
    std::vector<std::string> pieces;
    splitEscaped(pieces, text, separator, escape);
    if (pieces != cutByteByByte(text, separator, escape))
        std::abort();
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            joined += separator;
        for (const char byte : pieces[i]) {
            if (byte == separator || byte == escape)
                joined += escape;
            joined += byte;
        }
    }
    // A lone empty piece joins to the empty text, which has no piece.
    if (joined.empty())
        return;
    std::vector<std::string> again;
    splitEscaped(again, joined, separator, escape);
    if (again != pieces)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    StringMultimap map;
    map.parse(text);
    if (map != readByRule(text, 0))
        std::abort();
    checkOrder(map);
    checkRoundTrip(map);
    checkSplit(text, '\n', '\\');
    checkSplit(text, ' ', '\\');
    checkSplit(text, '\\', '\\');
    return 0;
}
