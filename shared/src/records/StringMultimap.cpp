#include "records/StringMultimap.h"

#include "records/EscapedTextCutter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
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
    // A key and a value that had escapes, unescaped.
    EscapedTextCutter::Buffer key;
    EscapedTextCutter::Buffer value;
    // The sizes of the last map read at this depth: the next one likely
    // has as many keys.
    std::size_t elementKeys = 0;
    std::size_t childKeys = 0;
};

namespace {

// A nested text is read where it stands in the whole text instead of being
// unescaped into a copy for each level. Unescaping turns a run of n
// backslashes and the byte after it into n / 2 backslashes and that byte,
// so after k levels the run has become n >> k backslashes. A line feed
// after a run of n separates at the first level k where n >> k is even: the
// count of n's low one bits. Before that level it is part of a line.
int separatingLevel(std::size_t run)
{
    return __builtin_ctzll(~std::uint64_t(run));
}

std::size_t backslashesLeft(std::size_t run, int levels)
{
    return levels >= 64 ? 0 : run >> levels;
}

// The length of the run of backslashes that ends just before position end,
// not reaching before begin.
std::size_t runBefore(std::string_view text, std::size_t begin, std::size_t end)
{
    std::size_t run = 0;
    while (end - run > begin && text[end - run - 1] == kBackslash)
        ++run;
    return run;
}

// The line feed at or after from that separates at level at most depth, or
// the end of text; begin is where the line starts.
std::size_t lineEnd(std::string_view text, std::size_t begin, std::size_t from, int depth,
                    int &level)
{
    const char *data = text.data();
    for (;;) {
        const void *found = from < text.size()
            ? std::memchr(data + from, kLineFeed, text.size() - from)
            : nullptr;
        if (!found) {
            level = -1;
            return text.size();
        }
        const std::size_t position = std::size_t(static_cast<const char *>(found) - data);
        level = separatingLevel(runBefore(text, begin, position));
        if (level <= depth)
            return position;
        from = position + 1;
    }
}

// The bytes of text between begin and end unescaped levels times: a view of
// the text when they hold no backslash, else of the buffer.
std::string_view unescaped(std::string_view text, std::size_t begin, std::size_t end, int levels,
                           EscapedTextCutter::Buffer &buffer)
{
    const char *data = text.data();
    const void *first = std::memchr(data + begin, kBackslash, end - begin);
    if (!first)
        return std::string_view(data + begin, end - begin);
    char *out = buffer.room(end - begin);
    std::size_t written = 0;
    std::size_t at = begin;
    for (const char *escape = static_cast<const char *>(first); escape;) {
        const std::size_t position = std::size_t(escape - data);
        std::memcpy(out + written, data + at, position - at);
        written += position - at;
        std::size_t run = 1;
        while (position + run < end && data[position + run] == kBackslash)
            ++run;
        const std::size_t kept = backslashesLeft(run, levels);
        std::memset(out + written, kBackslash, kept);
        written += kept;
        at = position + run;
        escape = at < end ? static_cast<const char *>(std::memchr(data + at, kBackslash, end - at))
                          : nullptr;
    }
    std::memcpy(out + written, data + at, end - at);
    written += end - at;
    return std::string_view(out, written);
}

#ifndef VLX_NO_LOGGING
// Whether the statements of the level are let through, asked as the logging
// statements ask it.
bool shows(int levelValue, const log4cxx::LevelPtr &level)
{
    return levelValue >= Logging::globalThresholdValue()
        && stringMultimapLogger.logger()->isEnabledFor(level);
}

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

// What the statements about one map's reading show: its text unescaped as
// the level-by-level rule has it, and that text's lines. The reader takes
// nested texts where they stand, so the copy is made only when the
// statements are let through.
class ShownText final
{
public:
    ShownText(std::string_view whole, std::size_t from, int depth)
    {
        if (!shows(log4cxx::Level::DEBUG_INT, VLX_LEVEL_DEBUG))
            return;
        // The text ends at the first line feed of a shallower depth.
        int level = 0;
        const std::size_t end = lineEnd(whole, from, from, depth - 1, level);
        EscapedTextCutter::Buffer buffer;
        m_content = unescaped(whole, from, end, depth, buffer);
        if (shows(log4cxx::Level::TRACE_INT, VLX_LEVEL_TRACE))
            m_lines.emplace(m_content, kLineFeed, kBackslash);
    }

    const std::string &content() const { return m_content; }
    qint64 lineCount() const { return countPieces(m_content, kLineFeed, kBackslash); }

    // The next line; false when there is none or lines are not shown. The
    // line stays valid until the next call.
    bool nextLine(std::string_view &line)
    {
        return m_lines && m_lines->next(m_lineBuffer, line);
    }

private:
    std::string m_content;
    std::optional<EscapedTextCutter> m_lines;
    EscapedTextCutter::Buffer m_lineBuffer;
};

// The line the reader is at, as its statements show it. An empty text has
// no line, though the reader looks at it as one.
class ShownLine final
{
public:
    explicit ShownLine(ShownText &shown)
    {
        if (shown.nextLine(m_text))
            SMAP_TRACE("Parsing line %1", text(m_text));
    }

    // What follows the first ": ".
    std::string_view value() const
    {
        const std::size_t separator = m_text.find(kEntrySeparator);
        return separator == std::string_view::npos ? std::string_view()
                                                   : m_text.substr(separator + 2);
    }

private:
    std::string_view m_text;
};
#endif

} // namespace


void StringMultimap::parse(std::string_view text)
{
    // A deque keeps each depth's buffers in place while deeper levels add theirs.
    std::deque<ReadBuffers> buffers;
    int endLevel = 0;
    parseAtDepth(text, 0, 0, buffers, endLevel);
}

std::size_t StringMultimap::parseAtDepth(std::string_view whole, std::size_t from, int depth,
                                         std::deque<ReadBuffers> &buffers, int &endLevel)
{
#ifndef VLX_NO_LOGGING
    ShownText shown(whole, from, depth);
#endif
    SMAP_DEBUG("Parsing StringMultimap of size %1", qint64(shown.content().size()));
    SMAP_TRACE("Splitting");
    SMAP_TRACE("Done splitting: %1 lines", shown.lineCount());

    if (buffers.size() <= std::size_t(depth))
        buffers.resize(std::size_t(depth) + 1);
    ReadBuffers &own = buffers[std::size_t(depth)];
    // Written texts list their keys in order, so most keys go to the end;
    // the batches keep hostile orders from costing a move of the array each.
    // An entry takes at least three bytes ("k: "), which bounds the room
    // made near the end of the text; elsewhere the room is the size of the
    // map before, which its own text paid for.
    const std::size_t mostKeys = (whole.size() - from) / 3 + 1;
    Elements::Batch elements(m_elements, std::min(own.elementKeys, mostKeys));
    Children::Batch children(m_children, std::min(own.childKeys, mostKeys));
    // A line read at this depth is unescaped once more than the text.
    const int lineLevels = depth + 1;
    const char *data = whole.data();
    std::size_t lineStart = from;
    std::size_t end = whole.size();
    int level = -1;
    // An empty text has no line.
    bool more = from < whole.size();
    while (more) {
#ifndef VLX_NO_LOGGING
        ShownLine line(shown);
#endif
        // The key ends at the first ": " of the unescaped line: a colon, then
        // backslashes that all vanish, then a space.
        std::size_t colon = std::string_view::npos;
        std::size_t at = lineStart;
        std::size_t run = 0;
        end = whole.size();
        level = -1;
        for (; at < whole.size(); ++at) {
            const char byte = data[at];
            if (byte == kBackslash) {
                ++run;
                continue;
            }
            if (byte == kLineFeed) {
                const int separates = separatingLevel(run);
                if (separates <= depth) {
                    end = at;
                    level = separates;
                    break;
                }
            } else if (byte == ':') {
                std::size_t after = at + 1;
                while (after < whole.size() && data[after] == kBackslash)
                    ++after;
                if (after < whole.size() && data[after] == ' '
                    && backslashesLeft(after - at - 1, lineLevels) == 0) {
                    colon = at;
                    break;
                }
            }
            run = 0;
        }
        const std::string_view key = colon == std::string_view::npos
            ? std::string_view()
            : unescaped(whole, lineStart, colon, lineLevels, own.key);
        if (key.empty()) {
            // No entry; its line may still go on.
            if (colon != std::string_view::npos)
                end = lineEnd(whole, lineStart, colon + 1, depth, level);
        } else {
            const std::size_t valueStart = whole.find(' ', colon) + 1;
            if (!isNestedKey(key)) {
                SMAP_TRACE("val is '%1'", text(line.value()));
                end = lineEnd(whole, valueStart, valueStart, depth, level);
                elements.listFor(key).emplace_back(
                    unescaped(whole, valueStart, end, lineLevels, own.value));
            } else if (depth >= MaxNestingDepth) {
                // Past the depth limit a nested entry counts as no entry at all.
                end = lineEnd(whole, valueStart, valueStart, depth, level);
            } else {
                SMAP_TRACE("val is '%1'", text(line.value()));
                SMAP_TRACE("Finding '%1'", text(key));
                // A nested entry's text never stays among the values, nor
                // does anything an adder put under the same key.
                const auto found = m_elements.find(key);
                SMAP_TRACE("found: %1", true);
                SMAP_TRACE("Assertion true");
                SMAP_TRACE("Created submap: %1",
                           qint64(found == m_elements.end() ? 1 : found->second.size() + 1));
                if (found != m_elements.end())
                    m_elements.erase(key);
                SMAP_TRACE("Parsing nested [key %1] XXX'%2'XXX", text(key), text(line.value()));
                end = children.listFor(key.substr(kNestedPrefixLength))
                          .emplace_back()
                          .parseAtDepth(whole, valueStart, depth + 1, buffers, level);
            }
        }
        // The line feed that ended the line ends this text too when it
        // separates at a shallower depth.
        more = end < whole.size() && level == depth;
        lineStart = end + 1;
    }
    elements.finish();
    children.finish();
    own.elementKeys = m_elements.size();
    own.childKeys = m_children.size();
    SMAP_TRACE("Done Parsing StringMultimap of size %1 with %2 lines", qint64(shown.content().size()),
               shown.lineCount());
    endLevel = level;
    return end;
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
