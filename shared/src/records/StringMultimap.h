#pragma once

#include "records/FlatStringMap.h"
#include "records/SmallVector.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The record container of the game list, the patch lists, the translation file
// and the downloader's job: text keys with ordered lists of text values, plus
// text keys with ordered lists of nested maps.
//
// Text form, one entry a line: the key, ": " and the value, with a backslash
// before each backslash, line feed and comma of the value. A line feed after an
// odd run of backslashes continues the line. A nested map is the entry
// "Nested#" + key whose value is the escaped text of the nested map.
//
// This unit is also built without logging and without Qt for the launcher and
// the downloader, so it uses nothing beyond the standard library.
class StringMultimap final
{
public:
    // Most keys hold one value: it lives in the list itself.
    using ValueList = SmallVector<std::string, 1>;
    using ChildList = std::vector<StringMultimap>;
    using Elements = FlatStringMap<ValueList>;
    using Children = FlatStringMap<ChildList>;

    class Exception final : public std::exception
    {
    public:
        Exception(int code, std::string message);
        ~Exception() override;
        const char *what() const noexcept override;
        int code() const noexcept { return m_code; }

    private:
        std::int32_t m_code;
        std::string m_message;
    };

    // Nested maps below this depth are not read: a line "Nested#..." at that
    // depth is skipped like any line that is no entry. Real texts nest three
    // or four levels; the limit keeps hostile input from exhausting the stack.
    static constexpr int MaxNestingDepth = 64;

    StringMultimap() = default;
    StringMultimap(const StringMultimap &other) = default;
    StringMultimap &operator=(const StringMultimap &other) = default;
    StringMultimap(StringMultimap &&other) noexcept;
    StringMultimap &operator=(StringMultimap &&other) noexcept;
    ~StringMultimap() = default;

    bool operator==(const StringMultimap &other) const;
    bool operator!=(const StringMultimap &other) const { return !(*this == other); }

    const Elements &elements() const { return m_elements; }
    const Children &children() const { return m_children; }

    // Text form.
    void encode(std::string &out) const;
    void parse(std::string_view text);
    void parseFile(const std::string &path);
    std::string addLine(std::string line, const std::string &separator);
    void addListLine(const std::string &line, const std::string &separator, char listSeparator,
                     char escape);
    void parseArguments(int count, const char *const *texts, const std::string &separator,
                        char listSeparator, char escape);

    // The characters beside letters, digits and "_" that a key may hold for
    // the validating getters.
    static constexpr char KeyExtraCharacters[] = "#!^*$%";

    // Getters. The validating ones raise "Invalid identifier" for a key that
    // is not made of letters, digits, "_" and KeyExtraCharacters.
    const ValueList &values(const std::string &key, bool throwWhenMissing = false) const;
    std::size_t count(const std::string &key) const;
    const std::string &valueOr(const std::string &key, const std::string &defaultValue,
                               std::uint32_t index = 0) const;
    std::size_t childCount(const std::string &key) const;
    std::int64_t getInt(const std::string &key, std::uint32_t index = 0) const;
    bool getBool(const std::string &key) const;
    const std::string &value(const std::string &key, std::uint32_t index = 0) const;
    bool has(const std::string &key, std::uint32_t index = 0) const;
    const StringMultimap &child(const std::string &key, std::uint32_t index = 0) const;
    bool hasChild(const std::string &key, std::uint32_t index = 0) const;

    // Adders; none of them checks the key.
    void add(const std::string &key, const std::string &value);
    void add(const std::string &key, const char *value);
    template<typename T>
    void add(const std::string &key, const T &value)
    {
        std::ostringstream stream;
        stream << value;
        add(key, stream.str());
    }
    void addChild(const std::string &key, const StringMultimap &child);

private:
    struct ReadBuffers;
    // encode, stopped with false once the text grows past limit bytes.
    bool encodeWithin(std::string &out, std::size_t limit) const;
    // Reads the lines of the nested text that starts at position from of
    // whole, escaped depth times over, up to the line feed that ends it at a
    // shallower depth or the end of whole. Returns where it stopped, and in
    // endLevel the depth that line feed separates at.
    std::size_t parseAtDepth(std::string_view whole, std::size_t from, int depth,
                             std::deque<ReadBuffers> &buffers, int &endLevel);

    Elements m_elements;
    Children m_children;
};

// Dump for debugging: the keys of the values with their counts and values;
// nested maps are not shown.
std::ostream &operator<<(std::ostream &stream, const StringMultimap &map);

// True when every byte of key is an ASCII letter, a digit, "_" or one of extra.
bool isValidIdentifier(const std::string &key, const char *extra);

// Appends to out the pieces of text cut at every separator that is not
// escaped (preceded by an odd run of escape bytes), each piece unescaped: an
// escape byte is dropped and the byte after it taken literally. An empty text
// gives no piece; a text ending in a separator gives a last, empty piece.
void splitEscaped(std::vector<std::string> &out, const std::string &text, char separator,
                  char escape);
