#include "records/StringMultimap.h"

#include "records/EscapedTextCutter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <ostream>
#include <utility>

#ifndef VLX_NO_LOGGING
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QString>
#include <QVariant>

namespace {
Logging::NamedLogger stringMultimapLogger("StringMultimap");

QString text(std::string_view bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}
} // namespace

#define SMAP_TRACE(...) LOGN_TRACE(stringMultimapLogger, __VA_ARGS__)
#define SMAP_DEBUG(...) LOGN_DEBUG(stringMultimapLogger, __VA_ARGS__)
#define SMAP_ERROR(...) LOGN_ERROR(stringMultimapLogger, __VA_ARGS__)
#else
// The launcher and the downloader build this unit without logging and without
// Qt: the statements and their arguments vanish.
#define SMAP_TRACE(...) \
    do {                \
    } while (false)
#define SMAP_DEBUG(...) SMAP_TRACE()
#define SMAP_ERROR(...) SMAP_TRACE()
#endif

namespace {

const char kEntrySeparator[] = ": ";
const char kNestedPrefix[] = "Nested#";
const std::size_t kNestedPrefixLength = sizeof(kNestedPrefix) - 1;
const char kLineFeed = '\n';
const char kBackslash = '\\';
const char kValueEscapeSet[] = "\\\n,";
#ifndef VLX_NO_LOGGING
// The longest re-encoded text a TRACE line shows.
constexpr std::size_t kReencodedShownBytes = std::size_t(1) << 20;
#endif

bool isNestedKey(std::string_view key)
{
    return key.compare(0, kNestedPrefixLength, kNestedPrefix) == 0;
}

void appendEscaped(std::string &out, const std::string &value)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t special = value.find_first_of(kValueEscapeSet, start);
        if (special == std::string::npos)
            break;
        out.append(value, start, special - start);
        out += kBackslash;
        out += value[special];
        start = special + 1;
    }
    out.append(value, start, std::string::npos);
}

#ifndef VLX_NO_LOGGING
qint64 countPieces(std::string_view text, char separator, char escape)
{
    EscapedTextCutter cutter(text, separator, escape);
    EscapedTextCutter::Buffer buffer;
    std::string_view piece;
    qint64 count = 0;
    while (cutter.next(buffer, piece))
        ++count;
    return count;
}
#endif

// Appends to out the pieces of text that splitEscaped describes.
template<typename List>
void appendPieces(List &out, std::string_view text, char separator, char escape)
{
    EscapedTextCutter cutter(text, separator, escape);
    EscapedTextCutter::Buffer buffer;
    std::string_view piece;
    while (cutter.next(buffer, piece))
        out.emplace_back(piece);
}

void checkIdentifier(const std::string &key)
{
    if (!isValidIdentifier(key, StringMultimap::KeyExtraCharacters))
        throw StringMultimap::Exception(0, "Invalid identifier");
}

const StringMultimap::ValueList &emptyValueList()
{
    static const StringMultimap::ValueList empty;
    return empty;
}

const StringMultimap &emptyMap()
{
    static const StringMultimap empty;
    return empty;
}

} // namespace

StringMultimap::Exception::Exception(int code, std::string message)
    : m_code(code), m_message(std::move(message))
{
}

StringMultimap::Exception::~Exception() = default;

const char *StringMultimap::Exception::what() const noexcept
{
    return m_message.c_str();
}

StringMultimap::StringMultimap(StringMultimap &&other) noexcept
    : m_elements(std::move(other.m_elements)), m_children(std::move(other.m_children))
{
    other.m_elements.clear();
    other.m_children.clear();
}

StringMultimap &StringMultimap::operator=(StringMultimap &&other) noexcept
{
    if (this != &other) {
        m_elements = std::move(other.m_elements);
        m_children = std::move(other.m_children);
        other.m_elements.clear();
        other.m_children.clear();
    }
    return *this;
}

bool StringMultimap::operator==(const StringMultimap &other) const
{
    return m_elements == other.m_elements && m_children == other.m_children;
}

void StringMultimap::encode(std::string &out) const
{
    encodeWithin(out, std::string::npos);
}

bool StringMultimap::encodeWithin(std::string &out, std::size_t limit) const
{
    SMAP_TRACE("StringMultimap::encode");
    SMAP_TRACE("Encoding elements");
    for (const auto &[key, list] : m_elements) {
        for (const std::string &value : list) {
            out += key;
            out += kEntrySeparator;
            appendEscaped(out, value);
            out += kLineFeed;
            if (out.size() > limit)
                return false;
        }
    }
    SMAP_TRACE("Encoding children");
    for (const auto &[key, list] : m_children) {
        SMAP_TRACE("Encoding child %1's elements", text(key));
        for (const StringMultimap &nested : list) {
            // The escaped text is at least as long as the nested one.
            std::string nestedText;
            if (!nested.encodeWithin(nestedText, limit - std::min(limit, out.size())))
                return false;
            out += kNestedPrefix;
            out += key;
            out += kEntrySeparator;
            appendEscaped(out, nestedText);
            out += kLineFeed;
            if (out.size() > limit)
                return false;
        }
    }
    return true;
}

// What the reader of one depth keeps from one map to the next.
struct StringMultimap::ReadBuffers
{
    // A line that had escapes, unescaped.
    EscapedTextCutter::Buffer line;
    // The sizes of the last map read at this depth: the next one likely
    // has as many keys.
    std::size_t elementKeys = 0;
    std::size_t childKeys = 0;
};

void StringMultimap::parse(std::string_view text)
{
    // A deque keeps each depth's buffers in place while deeper levels add theirs.
    std::deque<ReadBuffers> buffers;
    parseAtDepth(text, 0, buffers);
}

void StringMultimap::parseAtDepth(std::string_view content, int depth,
                                  std::deque<ReadBuffers> &buffers)
{
    SMAP_DEBUG("Parsing StringMultimap of size %1", qint64(content.size()));
    SMAP_TRACE("Splitting");
    SMAP_TRACE("Done splitting: %1 lines", countPieces(content, kLineFeed, kBackslash));

    EscapedTextCutter cutter(content, kLineFeed, kBackslash);
    if (buffers.size() <= std::size_t(depth))
        buffers.resize(std::size_t(depth) + 1);
    ReadBuffers &own = buffers[std::size_t(depth)];
    // Written texts list their keys in order, so most keys go to the end;
    // the batches keep hostile orders from costing a move of the array each.
    // An entry takes at least three bytes ("k: "), which bounds the room
    // made for a small text after a large one.
    const std::size_t mostKeys = content.size() / 3 + 1;
    Elements::Batch elements(m_elements, std::min(own.elementKeys, mostKeys));
    Children::Batch children(m_children, std::min(own.childKeys, mostKeys));
    std::int64_t lineCount = 0;
    std::string_view line;
    // Lines without escapes are read where they stand.
    while (cutter.next(own.line, line)) {
        ++lineCount;
        SMAP_TRACE("Parsing line %1", text(line));
        const std::size_t separator = line.find(kEntrySeparator);
        if (separator == std::string_view::npos || separator == 0)
            continue;
        const std::string_view key(line.data(), separator);
        const std::string_view value(line.data() + separator + 2, line.size() - separator - 2);
        if (!isNestedKey(key)) {
            SMAP_TRACE("val is '%1'", text(value));
            elements.listFor(key).emplace_back(value);
            continue;
        }
        // Past the depth limit a nested entry counts as no entry at all.
        if (depth >= MaxNestingDepth)
            continue;
        SMAP_TRACE("val is '%1'", text(value));
        SMAP_TRACE("Finding '%1'", text(key));
        // A nested entry's text never stays among the values, nor does
        // anything an adder put under the same key.
        const auto found = m_elements.find(key);
        SMAP_TRACE("found: %1", true);
        SMAP_TRACE("Assertion true");
        SMAP_TRACE("Created submap: %1",
                   qint64(found == m_elements.end() ? 1 : found->second.size() + 1));
        if (found != m_elements.end())
            m_elements.erase(key);
        SMAP_TRACE("Parsing nested [key %1] XXX'%2'XXX", text(key), text(value));

        // Read in place: the value stays in the text or in this depth's
        // buffer meanwhile.
        children.listFor(key.substr(kNestedPrefixLength))
            .emplace_back()
            .parseAtDepth(value, depth + 1, buffers);
    }
    elements.finish();
    children.finish();
    own.elementKeys = m_elements.size();
    own.childKeys = m_children.size();
    SMAP_TRACE("Done Parsing StringMultimap of size %1 with %2 lines", qint64(content.size()),
               qint64(lineCount));
}

void StringMultimap::parseFile(const std::string &path)
{
    SMAP_DEBUG("Parsing stringmap file %1", text(path));
    // A folder opens for reading here but is no file to read.
    std::error_code ignored;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"),
                                                           &std::fclose);
    if (!file || std::filesystem::is_directory(path, ignored))
        throw Exception(0, "Failed to open file");
    SMAP_TRACE("Opened file");

    std::string content;
    char buffer[65536];
    for (;;) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
        content.append(buffer, count);
        if (count < sizeof buffer)
            break;
    }
    file.reset();

    // The files come from a system whose text mode drops the carriage return
    // of each line end; Linux has no text mode, so do it here.
    std::size_t write = 0;
    for (std::size_t read = 0; read < content.size(); ++read) {
        if (content[read] == '\r' && read + 1 < content.size() && content[read + 1] == kLineFeed)
            continue;
        content[write++] = content[read];
    }
    content.resize(write);

    parse(content);
    SMAP_TRACE("done parsing file %1", text(path));
#ifndef VLX_NO_LOGGING
    // Writing the whole map anew costs as much as reading it; only TRACE shows
    // it. Each nesting level doubles the backslashes of the levels below, so
    // a small file can take far more than any memory: the line is bounded.
    if (stringMultimapLogger.logger()->isEnabledFor(VLX_LEVEL_TRACE)) {
        std::string reencoded;
        if (encodeWithin(reencoded, kReencodedShownBytes))
            SMAP_TRACE("Reencoded: %1", text(reencoded));
        else
            SMAP_TRACE("Reencoded: not shown, longer than %1 bytes", qint64(kReencodedShownBytes));
    }
#endif
}

std::string StringMultimap::addLine(std::string line, const std::string &separator)
{
    const std::size_t position = line.find(separator);
    if (position == std::string::npos || position == 0)
        return std::string();
    std::string key = line.substr(0, position);
    line.erase(0, position + separator.size());
    SMAP_TRACE("val is '%1'", text(line));
    m_elements.listFor(key).push_back(std::move(line));
    return key;
}

void StringMultimap::addListLine(const std::string &line, const std::string &separator,
                                 char listSeparator, char escape)
{
    const std::size_t position = line.find(separator);
    if (position == std::string::npos || position == 0)
        return;
    appendPieces(m_elements.listFor(std::string_view(line).substr(0, position)),
                 std::string_view(line).substr(position + separator.size()), listSeparator,
                 escape);
}

void StringMultimap::parseArguments(int count, const char *const *texts,
                                    const std::string &separator, char listSeparator, char escape)
{
    if (separator.empty())
        return;
    for (int i = 0; i < count; ++i) {
        const std::string argument(texts[i]);
        const std::size_t position = argument.find(separator[0]);
        if (position == std::string::npos || position == 0)
            continue;
        const std::string key = argument.substr(0, position);
        if (!isValidIdentifier(key, ""))
            continue;
        appendPieces(m_elements.listFor(key), std::string_view(argument).substr(position + 1),
                     listSeparator, escape);
    }
}

const StringMultimap::ValueList &StringMultimap::values(const std::string &key,
                                                        bool throwWhenMissing) const
{
    const auto found = m_elements.find(key);
    if (found != m_elements.end())
        return found->second;
    if (throwWhenMissing)
        throw Exception(0, "No such field");
    return emptyValueList();
}

std::size_t StringMultimap::count(const std::string &key) const
{
    checkIdentifier(key);
    const auto found = m_elements.find(key);
    return found == m_elements.end() ? 0 : found->second.size();
}

const std::string &StringMultimap::valueOr(const std::string &key, const std::string &defaultValue,
                                           std::uint32_t index) const
{
    checkIdentifier(key);
    const auto found = m_elements.find(key);
    if (found == m_elements.end() || index >= found->second.size())
        return defaultValue;
    return found->second[index];
}

std::size_t StringMultimap::childCount(const std::string &key) const
{
    checkIdentifier(key);
    const auto found = m_children.find(key);
    return found == m_children.end() ? 0 : found->second.size();
}

std::int64_t StringMultimap::getInt(const std::string &key, std::uint32_t index) const
{
    return std::strtoll(value(key, index).c_str(), nullptr, 10);
}

bool StringMultimap::getBool(const std::string &key) const
{
    const auto found = m_elements.find(key);
    if (found == m_elements.end() || found->second.empty())
        return false;
    const std::string &first = found->second.front();
    return !(first.empty() || first == "0" || first == "false");
}

const std::string &StringMultimap::value(const std::string &key, std::uint32_t index) const
{
    checkIdentifier(key);
    const auto found = m_elements.find(key);
    if (found == m_elements.end()) {
        SMAP_ERROR("no such field %1, total %2", text(key), qint64(m_elements.size()));
        throw Exception(0, "No such field");
    }
    if (index >= found->second.size())
        throw Exception(0, "No field with that index");
    return found->second[index];
}

bool StringMultimap::has(const std::string &key, std::uint32_t index) const
{
    const auto found = m_elements.find(key);
    return found != m_elements.end() && found->second.size() > index;
}

const StringMultimap &StringMultimap::child(const std::string &key, std::uint32_t index) const
{
    SMAP_TRACE("Getting nested StringMultimap '%1'", text(key));
    checkIdentifier(key);
    SMAP_TRACE("Getting nested StringMultimap '%1' count %2", text(key),
               qint64(m_children.size()));
    const auto found = m_children.find(key);
    if (found == m_children.end()) {
        SMAP_ERROR("No such nested map '%1'", text(key));
        return emptyMap();
    }
    SMAP_TRACE("Getting nested StringMultimap '%1'", text(key));
    if (index >= found->second.size()) {
        SMAP_ERROR("No nested map with that index");
        return emptyMap();
    }
    SMAP_TRACE("Getting nested StringMultimap '%1'", text(key));
    return found->second[index];
}

bool StringMultimap::hasChild(const std::string &key, std::uint32_t index) const
{
    const auto found = m_children.find(key);
    return found != m_children.end() && found->second.size() > index;
}

void StringMultimap::add(const std::string &key, const std::string &value)
{
    m_elements.listFor(key).push_back(value);
}

void StringMultimap::add(const std::string &key, const char *value)
{
    add(key, std::string(value ? value : ""));
}

void StringMultimap::addChild(const std::string &key, const StringMultimap &child)
{
    m_children.listFor(key).push_back(child);
}

std::ostream &operator<<(std::ostream &stream, const StringMultimap &map)
{
    stream << "StringMultimap (size = " << map.elements().size() << ")" << std::endl;
    for (const auto &[key, list] : map.elements()) {
        stream << "  " << key << "[" << list.size() << "]" << std::endl;
        for (const std::string &value : list)
            stream << "    " << value << std::endl;
    }
    stream << std::endl;
    return stream;
}

bool isValidIdentifier(const std::string &key, const char *extra)
{
    for (const char byte : key) {
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')
            || (byte >= '0' && byte <= '9') || byte == '_';
        if (!plain && (byte == '\0' || !std::strchr(extra, byte)))
            return false;
    }
    return true;
}

void splitEscaped(std::vector<std::string> &out, const std::string &text, char separator,
                  char escape)
{
    appendPieces(out, text, separator, escape);
}
