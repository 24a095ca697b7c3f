// sources: shared/src/records/StringMultimap.cpp shared/src/records/EscapedTextCutter.cpp tests/fuzz/FuzzScratch.cpp
//
// Reads any bytes as StringMultimap text; the map read must be the one the
// rule gives level by level, its keys must be in order, and where the writer
// can represent the map, writing it and reading it back must give the same
// map. The same bytes read from a file give that map too, once the carriage
// returns before line feeds are dropped. Every getter, asked for the map's
// keys, must answer as the access rules say. Also cuts the bytes with
// splitEscaped, checks the pieces against a byte-by-byte reading of the rule,
// and checks that escaping and joining the pieces cuts back into the same
// pieces; and reads them, cut at their NUL bytes, as command-line arguments.
#include "records/StringMultimap.h"

#include "tests/fuzz/FuzzScratch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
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

// Raises the exception with the message, code 0.
template<typename Call>
void checkRaises(const Call &call, const char *message)
{
    try {
        call();
    } catch (const StringMultimap::Exception &exception) {
        if (exception.code() != 0 || std::strcmp(exception.what(), message) != 0)
            std::abort();
        return;
    }
    std::abort();
}

// The key rule of the validating getters.
bool isIdentifier(const std::string &key, std::string_view extra)
{
    for (const char byte : key) {
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')
            || (byte >= '0' && byte <= '9') || byte == '_';
        if (!plain && extra.find(byte) == std::string_view::npos)
            return false;
    }
    return true;
}

const StringMultimap &sharedEmptyMap()
{
    static const StringMultimap empty;
    return empty.child("none");
}

// The probing getters never raise; the validating ones raise for a key that
// is no identifier before anything else, and otherwise answer from the lists.
void checkGetters(const StringMultimap &map, const std::string &key)
{
    const auto values = map.elements().find(key);
    const StringMultimap::ValueList *list = values == map.elements().end() ? nullptr : &values->second;
    const std::size_t valueCount = list ? list->size() : 0;
    const auto children = map.children().find(key);
    const StringMultimap::ChildList *childList = children == map.children().end() ? nullptr : &children->second;
    const std::size_t childCount = childList ? childList->size() : 0;
    const auto index = [](std::size_t at) { return std::uint32_t(at); };

    if (list ? &map.values(key) != list : !map.values(key).empty())
        std::abort();
    if (list && &map.values(key, true) != list)
        std::abort();
    if (!list)
        checkRaises([&] { map.values(key, true); }, "No such field");
    if (map.has(key) != (valueCount > 0) || map.has(key, index(valueCount)))
        std::abort();
    if (map.hasChild(key) != (childCount > 0) || map.hasChild(key, index(childCount)))
        std::abort();
    const std::string *first = valueCount > 0 ? &list->front() : nullptr;
    if (map.getBool(key) != (first && !(first->empty() || *first == "0" || *first == "false")))
        std::abort();

    if (!isIdentifier(key, StringMultimap::KeyExtraCharacters)) {
        const char *invalid = "Invalid identifier";
        checkRaises([&] { map.count(key); }, invalid);
        checkRaises([&] { map.childCount(key); }, invalid);
        checkRaises([&] { map.valueOr(key, std::string()); }, invalid);
        checkRaises([&] { map.value(key); }, invalid);
        checkRaises([&] { map.getInt(key); }, invalid);
        checkRaises([&] { map.child(key); }, invalid);
        return;
    }
    if (map.count(key) != valueCount || map.childCount(key) != childCount)
        std::abort();
    const std::string fallback = "fallback";
    if (&map.valueOr(key, fallback, index(valueCount)) != &fallback)
        std::abort();
    const char *beyond = list ? "No field with that index" : "No such field";
    checkRaises([&] { map.value(key, index(valueCount)); }, beyond);
    checkRaises([&] { map.getInt(key, index(valueCount)); }, beyond);
    for (const std::size_t at : {std::size_t(0), valueCount - 1}) {
        if (at >= valueCount)
            continue;
        const std::string &stored = (*list)[at];
        if (&map.value(key, index(at)) != &stored || &map.valueOr(key, fallback, index(at)) != &stored
            || map.getInt(key, index(at)) != std::strtoll(stored.c_str(), nullptr, 10))
            std::abort();
    }
    if (&map.child(key, index(childCount)) != &sharedEmptyMap())
        std::abort();
    if (childCount > 0 && &map.child(key, index(childCount - 1)) != &childList->back())
        std::abort();
}

// Every key of the map and of its nested maps two levels down, each also with
// "_" added (mostly a key the map does not hold), and the empty key; at most
// a bounded number of them.
void checkAllGetters(const StringMultimap &map, int depth, std::size_t &budget)
{
    const auto probe = [&](const std::string &key) {
        if (budget == 0)
            return;
        --budget;
        checkGetters(map, key);
        checkGetters(map, key + "_");
    };
    probe(std::string());
    for (const auto &entry : map.elements())
        probe(entry.first);
    for (const auto &entry : map.children()) {
        probe(entry.first);
        if (depth < 2) {
            for (const StringMultimap &child : entry.second)
                checkAllGetters(child, depth + 1, budget);
        }
    }
}

// The file holds the text as it stands; the reader drops the carriage return
// of every carriage return and line feed pair.
void checkFile(const std::string &text, const StringMultimap &map)
{
    static const std::string folder = FuzzScratch::folder("fuzz_stringmultimap");
    static const std::string path = folder + "/records.txt";
    checkRaises([] { StringMultimap().parseFile(folder); }, "Failed to open file");
    checkRaises([] { StringMultimap().parseFile(folder + "/missing.txt"); }, "Failed to open file");
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0)
        std::abort();
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    }
    StringMultimap fromFile;
    fromFile.parseFile(path);
    if (lines == text ? fromFile != map : fromFile != readByRule(lines, 0))
        std::abort();
}

// Each NUL-terminated piece of the bytes is one argument: the key before the
// separator's first byte, when it is made of letters, digits and "_" only,
// gets the pieces of the rest cut at commas.
void checkArguments(const std::string &text, const std::string &separator)
{
    std::vector<std::string> arguments;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = std::min(text.find('\0', from), text.size());
        arguments.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    std::vector<const char *> texts;
    std::map<std::string, std::vector<std::string>> expected;
    for (const std::string &argument : arguments) {
        texts.push_back(argument.c_str());
        const std::size_t position = argument.find(separator[0]);
        if (position == std::string::npos || position == 0 || !isIdentifier(argument.substr(0, position), ""))
            continue;
        std::vector<std::string> &list = expected[argument.substr(0, position)];
        for (std::string &piece : cutByteByByte(argument.substr(position + 1), ',', '\\'))
            list.push_back(std::move(piece));
    }
    StringMultimap map;
    map.parseArguments(int(texts.size()), texts.data(), separator, ',', '\\');
    if (!map.children().empty() || map.elements().size() != expected.size())
        std::abort();
    for (const auto &entry : map.elements()) {
        const auto found = expected.find(entry.first);
        if (found == expected.end()
            || !std::equal(entry.second.begin(), entry.second.end(), found->second.begin(), found->second.end()))
            std::abort();
    }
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
    std::size_t budget = 256;
    checkAllGetters(map, 0, budget);
    checkFile(text, map);
    checkSplit(text, '\n', '\\');
    checkSplit(text, ' ', '\\');
    checkSplit(text, '\\', '\\');
    checkArguments(text, "=");
    checkArguments(text, ":=");
    return 0;
}
