/*
 * Tests a map from text keys to lists of values and to nested maps of the same type, together with
 * its line-based text form. Most checks build the expected map with makeMap() and compare it with
 * what parse() made of a text, or compare the output of encode() with a text written out by hand.
 * Others cover the getters and their exceptions, the splitting of escaped lists, reading from
 * files and the messages logged on the way. Large, reversed and deeply nested texts show that
 * order, nesting depth and trace output stay within their limits.
 */
#include "records/StringMultimap.h"
#include "platform/ProgramIdentity.h"
#include "support/logs/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

// QFETCH and addColumn keep the table's cells by their meta type, so each of these types has to be
// declared before it can be a column.
Q_DECLARE_METATYPE(StringMultimap)
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

std::string encoded(const StringMultimap &map)
{
    // encode() appends to its argument, so the text has to start empty to hold this map alone.
    std::string text;
    map.encode(text);
    return text;
}

} // namespace

// Failure output shows a map in its text form.
char *toString(const StringMultimap &map)
{
    // The returned text is allocated for the caller; QCOMPARE frees it once the failure is
    // printed.
    return QTest::toString(QByteArray::fromStdString(encoded(map)));
}

// Failure output shows a list of texts joined by "|".
template<typename Texts>
char *joinedTexts(const Texts &texts)
{
    QByteArrayList list;
    for (const std::string &text : texts)
        list << QByteArray::fromStdString(text);
    return QTest::toString(list.join("|"));
}

namespace QTest {
// Lookup by argument searches namespace std for a vector, not the global one, so QTest's own
// template is specialised. This has to stand before the first QCOMPARE of such a list.
template<>
char *toString(const std::vector<std::string> &pieces)
{
    return joinedTexts(pieces);
}

template<>
char *toString(const StringMultimap::ValueList &values)
{
    return joinedTexts(values);
}
} // namespace QTest

namespace {

using ValueList = StringMultimap::ValueList;
using Values = std::initializer_list<std::pair<std::string, std::string>>;
using Nested = std::initializer_list<std::pair<std::string, StringMultimap>>;

// A repeated key adds a further value, so {"k", "1"}, {"k", "2"} gives k the list 1, 2 in that
// order. Values and nested maps are given apart because one key may have both.
StringMultimap makeMap(Values values, Nested children = {})
{
    StringMultimap map;
    for (const auto &[key, value] : values)
        map.add(key, value);
    for (const auto &[key, child] : children)
        map.addChild(key, child);
    return map;
}

StringMultimap parsed(const std::string &text)
{
    StringMultimap map;
    map.parse(text);
    return map;
}

// The message of the StringMultimap::Exception that call raises, or "" when
// it raises none; the code must be 0 for every one.
QString raisedMessage(const std::function<void()> &call)
{
    // Only the map's own exception is caught; another type leaves the helper and fails the test.
    try {
        call();
    } catch (const StringMultimap::Exception &error) {
        // A code other than 0 replaces the message, so the caller's comparison fails and shows the
        // code.
        if (error.code() != 0)
            return QStringLiteral("code %1").arg(error.code());
        return QString::fromLatin1(error.what());
    }
    return QString();
}

// Depth of the chain of nested maps under key "a", and the innermost map.
int chainDepth(const StringMultimap &top, const StringMultimap **innermost)
{
    int depth = 0;
    // The walk uses pointers and copies no map. The innermost map handed back lives inside top, so
    // top has to outlive its use.
    const StringMultimap *map = &top;
    while (map->hasChild("a")) {
        map = &map->child("a");
        ++depth;
    }
    *innermost = map;
    return depth;
}

// The checks return from this helper alone when they fail: the test is marked as failed, but the
// caller still runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

const StringMultimap &exampleMap()
{
    // Built at the first call and shared by the tests after it, hence const. It is the map that
    // kExampleText spells out.
    static const StringMultimap map =
        makeMap({{"url", "a,b"}, {"url", "c"}}, {{"Source", makeMap({{"size", "12"}})}});
    return map;
}

// The nested map's own text is "size: 12" and a line feed. As a value in the outer text that line
// feed gets a backslash in front, and the outer entry then ends with a line feed of its own, which
// leaves an empty line.
const char kExampleText[] = "url: a\\,b\n"
                            "url: c\n"
                            "Nested#Source: size: 12\\\n"
                            "\n";

} // namespace

// Each _data slot fills the table for the slot of the same name. Slots without one build their
// maps themselves. No map is handed from one slot to another except the constant example, so the
// slots can run alone or in another order.
class TestStringMultimap : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void encode_data();
    void encode();
    void parse_data();
    void parse();
    void roundTrip_data();
    void roundTrip();
    void encodeAppendsAndParseAdds();
    void parseKeysInAnyOrder_data();
    void parseKeysInAnyOrder();

    void splitEscaped_data();
    void splitEscaped();
    void addListLine();
    void parseArguments();

    void validatingGettersRefuseKeys_data();
    void validatingGettersRefuseKeys();
    void getInt_data();
    void getInt();
    void getBool_data();
    void getBool();
    void errors();
    void missingResultsAreShared();
    void emptyListKey();
    void adders();
    void dump();
    void copyAndMove();

    void parseFileMissingOrFolder_data();
    void parseFileMissingOrFolder();
    void parseFileDropsCarriageReturns();
    void parseFileEmptyAndRelative();

    void parseShowsEachLine_data();
    void parseShowsEachLine();
    void deepNestingIsCut();
    void parseFileTraceIsBounded();
};

void TestStringMultimap::initTestCase()
{
    // QtTest calls this slot once before the others, so the identity is set for all of them.
    Platform::ProgramIdentity::apply();
}

void TestStringMultimap::encode_data()
{
    QTest::addColumn<StringMultimap>("map");
    QTest::addColumn<std::string>("text");

    QTest::newRow("example") << exampleMap() << std::string(kExampleText);
    QTest::newRow("empty map") << StringMultimap() << std::string();
    QTest::newRow("values keep their order")
        << makeMap({{"k", "2"}, {"k", "1"}}) << std::string("k: 2\nk: 1\n");
    // Keys are ordered by unsigned byte: B is 0x42, b is 0x62 and the last key starts with 0xC3.
    // Compared as signed characters, that one would come first.
    QTest::newRow("keys in byte order")
        << makeMap({{"\xC3\xA9", "3"}, {"b", "2"}, {"B", "1"}, {"ba", "4"}})
        << std::string("B: 1\nb: 2\nba: 4\n\xC3\xA9: 3\n");
    // The colon and the carriage return stay as they are. A colon in a value does no harm, since a
    // line is split at its first ": " only.
    QTest::newRow("escapes backslash, line feed, comma only")
        << makeMap({{"k", "a\\b\nc,d: e\rf"}}) << std::string("k: a\\\\b\\\nc\\,d: e\rf\n");
    // The nested key a sorts before z but still comes after it, because the nested maps follow
    // when the values are done.
    QTest::newRow("values before nested maps")
        << makeMap({{"z", "1"}}, {{"a", makeMap({{"x", "y"}})}})
        << std::string("z: 1\nNested#a: x: y\\\n\n");
    QTest::newRow("empty nested map") << makeMap({}, {{"n", StringMultimap()}})
                                      << std::string("Nested#n: \n");
    // The value is one backslash, and the innermost text holds two and a line feed. One level up
    // these become four, plus one to escape the line feed, which makes five. The top level doubles
    // them to ten and escapes the same line feed again: eleven. The second line feed, added in the
    // middle level, gets the single backslash on the next line.
    QTest::newRow("each level doubles backslashes")
        << makeMap({}, {{"o", makeMap({}, {{"i", makeMap({{"v", "\\"}})}})}})
        << "Nested#o: Nested#i: v: " + std::string(11, '\\') + "\n\\\n\n";
}

void TestStringMultimap::encode()
{
    QFETCH(StringMultimap, map);
    QFETCH(std::string, text);
    // Both sides are turned into QByteArray so that a failure prints the texts.
    QCOMPARE(QByteArray::fromStdString(encoded(map)), QByteArray::fromStdString(text));
}

void TestStringMultimap::parse_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<StringMultimap>("expected");

    QTest::newRow("example") << std::string(kExampleText) << exampleMap();
    QTest::newRow("empty text") << std::string() << StringMultimap();
    QTest::newRow("empty lines") << std::string("\n\n\n") << StringMultimap();
    QTest::newRow("same key twice")
        << std::string("k: 1\nk: 2") << makeMap({{"k", "1"}, {"k", "2"}});
    QTest::newRow("value holds ': '") << std::string("k: a: b: c\n") << makeMap({{"k", "a: b: c"}});
    // An entry needs a key that isn't empty, followed by a colon and a blank. Lines without that
    // are skipped without an error, and the reading goes on to the next line.
    QTest::newRow("lines that are no entries")
        << std::string("k:v\n: v\nno colon\nk :x\nok: 1\n") << makeMap({{"ok", "1"}});
    QTest::newRow("empty value") << std::string("k: \n") << makeMap({{"k", ""}});
    QTest::newRow("blanks kept") << std::string(" k :  v \n") << makeMap({{" k ", " v "}});
    // The backslash goes and the line feed stays in the value, so the entry spans two lines of
    // text.
    QTest::newRow("escaped line feed continues the line")
        << std::string("k: a\\\nb\nj: c") << makeMap({{"k", "a\nb"}, {"j", "c"}});
    // The first two backslashes make one and the third escapes the line feed. An odd run continues
    // the line, an even one ends it.
    QTest::newRow("three backslashes continue the line")
        << std::string("k: a\\\\\\\nb\n") << makeMap({{"k", "a\\\nb"}});
    QTest::newRow("two backslashes end the line")
        << std::string("k: a\\\\\nj: b\n") << makeMap({{"k", "a\\"}, {"j", "b"}});
    QTest::newRow("backslash makes n a letter") << std::string("k: a\\nb") << makeMap({{"k", "anb"}});
    QTest::newRow("last backslash dropped") << std::string("k: a\\") << makeMap({{"k", "a"}});
    // parse() takes the text as it is; only parseFile() drops the carriage return of a line
    // ending.
    QTest::newRow("carriage return stays")
        << std::string("k: 1\r\nj: 2\r\n") << makeMap({{"k", "1\r"}, {"j", "2\r"}});
    QTest::newRow("byte-order mark joins the key")
        << std::string("\xEF\xBB\xBFk: 1\n") << makeMap({{"\xEF\xBB\xBFk", "1"}});
    QTest::newRow("nested entry without value")
        << std::string("Nested#n: \n") << makeMap({}, {{"n", StringMultimap()}});
    QTest::newRow("two nested maps under one key")
        << std::string("Nested#n: a: 1\nNested#n: a: 2\n")
        << makeMap({}, {{"n", makeMap({{"a", "1"}})}, {"n", makeMap({{"a", "2"}})}});
    // A nested map may have the empty key, whereas a plain line with an empty key is skipped.
    QTest::newRow("nested map under the empty key")
        << std::string("Nested#: a: 1\n") << makeMap({}, {{"", makeMap({{"a", "1"}})}});
    QTest::newRow("Nested# inside a key is plain")
        << std::string("xNested#y: 1\n") << makeMap({{"xNested#y", "1"}});
    // Values and nested maps are kept apart, so neither entry under k replaces the other.
    QTest::newRow("values and nested map under one key")
        << std::string("k: 1\nNested#k: k: 2\n") << makeMap({{"k", "1"}}, {{"k", makeMap({{"k", "2"}})}});
}

void TestStringMultimap::parse()
{
    QFETCH(std::string, text);
    QFETCH(StringMultimap, expected);
    QCOMPARE(parsed(text), expected);
}

void TestStringMultimap::roundTrip_data()
{
    QTest::addColumn<StringMultimap>("map");
    QTest::addColumn<StringMultimap>("expected");

    // The values mix what needs escaping with what looks like syntax: an empty value, runs of
    // backslashes before a line feed, and ": " inside a value. The key Nested lacks the # and so
    // has to stay a plain key.
    const StringMultimap awkward = makeMap(
        {{"k", ""}, {"k", "\\"}, {"k", "\n"}, {"k", ",,"}, {"k", "a\\\nb\\\\,"}, {"j", "x: y\r"},
         {"\xC3\xA4", "\xF0\x9F\x98\x80"}, {"Nested", "no prefix"}});
    QTest::newRow("example") << exampleMap() << exampleMap();
    QTest::newRow("awkward values") << awkward << awkward;
    // Under a, b and c lies the awkward map, whose escapes are then doubled at each level on the
    // way out and halved on the way in. Key a has two nested maps, and top has a value as well as
    // a nested map.
    const StringMultimap deep = makeMap(
        {{"top", "1"}},
        {{"a", makeMap({{"v", "\\\n,"}}, {{"b", makeMap({{"w", "x\\"}}, {{"c", awkward}})}})},
         {"a", awkward},
         {"", makeMap({{"e", "under the empty key"}})},
         {"top", makeMap({{"same", "key"}})}});
    QTest::newRow("nested to four levels") << deep << deep;

    // The text form has one line per value, so a key whose list is empty leaves no line and can't
    // be read back.
    StringMultimap emptyList;
    emptyList.addListLine("gone=", "=", ',', '\\');
    emptyList.add("kept", "1");
    QTest::newRow("key with empty list is lost") << emptyList << makeMap({{"kept", "1"}});
    // This key is written as ": x", a line that parse() skips for its empty key.
    QTest::newRow("empty key of values is lost")
        << makeMap({{"", "x"}, {"kept", "1"}}) << makeMap({{"kept", "1"}});
}

void TestStringMultimap::roundTrip()
{
    QFETCH(StringMultimap, map);
    QFETCH(StringMultimap, expected);
    QCOMPARE(parsed(encoded(map)), expected);
}

void TestStringMultimap::encodeAppendsAndParseAdds()
{
    std::string out = "kept\n";
    exampleMap().encode(out);
    QCOMPARE(QByteArray::fromStdString(out), QByteArray("kept\n") + kExampleText);

    // A second parse() adds to what the map holds: k gets its second value behind the first, and n
    // a second nested map instead of a merged one.
    StringMultimap map = parsed("k: 1\n");
    map.parse("k: 2\nNested#n: a: 1\n");
    map.parse("Nested#n: a: 2\n");
    QCOMPARE(map, makeMap({{"k", "1"}, {"k", "2"}},
                          {{"n", makeMap({{"a", "1"}})}, {"n", makeMap({{"a", "2"}})}}));
}

void TestStringMultimap::parseKeysInAnyOrder_data()
{
    QTest::addColumn<StringMultimap>("before");
    QTest::addColumn<std::string>("text");
    QTest::addColumn<StringMultimap>("expected");

    // Hostile input may list its keys backwards; reading must still take
    // about as long as for a written text (the benchmark shows the time).
    std::string reversed;
    StringMultimap inOrder;
    for (int index = 199999; index >= 0; --index) {
        // Starting at 1000000 gives every number seven digits, so the byte order of the keys is
        // the order of the numbers. Without it k10 would sort before k9.
        const std::string key = "k" + std::to_string(1000000 + index);
        reversed += key + ": " + std::to_string(index) + "\n";
    }
    for (int index = 0; index < 200000; ++index)
        inOrder.add("k" + std::to_string(1000000 + index), index);
    QTest::newRow("200000 keys backwards") << StringMultimap() << reversed << inOrder;

    // The keys come out sorted, but the values under one key keep the order of the text.
    QTest::newRow("key again after others")
        << StringMultimap() << std::string("b: 1\na: 1\nb: 2\nc: 1\na: 2\n")
        << makeMap({{"a", "1"}, {"a", "2"}, {"b", "1"}, {"b", "2"}, {"c", "1"}});
    QTest::newRow("nested maps backwards")
        << StringMultimap() << std::string("Nested#z: x: 1\nNested#a: x: 2\nNested#z: x: 3\n")
        << makeMap({}, {{"a", makeMap({{"x", "2"}})},
                        {"z", makeMap({{"x", "1"}})},
                        {"z", makeMap({{"x", "3"}})}});
    // The new keys fall before, between and behind b and d. The line b: 1 joins the existing key
    // and has to come after the 0 already there.
    QTest::newRow("between the keys of a filled map")
        << makeMap({{"b", "0"}, {"d", "0"}}) << std::string("c: 1\na: 1\nb: 1\ne: 1\nc: 2\n")
        << makeMap({{"a", "1"}, {"b", "0"}, {"b", "1"}, {"c", "1"}, {"c", "2"}, {"d", "0"}, {"e", "1"}});
    // Maps read at one depth make room for as many keys as the one before:
    // a large map, then small ones, one of them out of order.
    StringMultimap large;
    for (int index = 0; index < 300; ++index)
        large.add("k" + std::to_string(1000 + index), index);
    const StringMultimap small = makeMap({{"a", "1"}, {"b", "2"}});
    // The large map is encoded, and the small one is then written twice by hand, first with its
    // keys backwards. Each inner line feed is escaped, and an empty line closes each nested text.
    QTest::newRow("nested maps of different sizes")
        << StringMultimap()
        << encoded(makeMap({}, {{"n", large}}))
            + "Nested#n: b: 2\\\na: 1\\\n\nNested#n: a: 1\\\nb: 2\\\n\n"
        << makeMap({}, {{"n", large}, {"n", small}, {"n", small}});
    // A nested entry removes its key from the values even while other keys
    // wait for their place.
    QTest::newRow("nested entry removes an added key")
        << makeMap({{"Nested#n", "added"}, {"z", "0"}})
        << std::string("a: 1\nNested#n: v: 1\nb: 2\n")
        << makeMap({{"a", "1"}, {"b", "2"}, {"z", "0"}}, {{"n", makeMap({{"v", "1"}})}});
}

void TestStringMultimap::parseKeysInAnyOrder()
{
    QFETCH(StringMultimap, before);
    QFETCH(std::string, text);
    QFETCH(StringMultimap, expected);

    // before is a local copy of the table's cell, so parsing into it leaves the row alone.
    before.parse(text);
    QCOMPARE(before, expected);
}

void TestStringMultimap::splitEscaped_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<char>("separator");
    QTest::addColumn<std::vector<std::string>>("pieces");

    using Pieces = std::vector<std::string>;
    QTest::newRow("escaped blank stays") << std::string("a\\ b c") << ' ' << Pieces{"a b", "c"};
    // A separator that isn't escaped has a piece on either side, even an empty one, so one
    // separator at the end gives two pieces.
    QTest::newRow("ends in separator") << std::string("a ") << ' ' << Pieces{"a", ""};
    // Empty text is the exception: it gives no piece at all, not one empty piece.
    QTest::newRow("empty text") << std::string() << ' ' << Pieces{};
    QTest::newRow("separator only") << std::string(" ") << ' ' << Pieces{"", ""};
    QTest::newRow("separators in a row") << std::string("|a||") << '|' << Pieces{"", "a", "", ""};
    QTest::newRow("even run ends the piece")
        << std::string("a\\\\ b") << ' ' << Pieces{"a\\", "b"};
    // The first pair makes one backslash and the third escapes the blank, so the blank belongs to
    // the piece and nothing is split.
    QTest::newRow("odd run at the start") << std::string("\\\\\\ b") << ' ' << Pieces{"\\ b"};
    QTest::newRow("last escape dropped") << std::string("a\\") << ' ' << Pieces{"a"};
    // An escape before a plain letter just vanishes: the text reads as an escaped a, an escaped
    // backslash and an escaped x.
    QTest::newRow("escape takes any byte") << std::string("\\a\\\\\\x") << ' ' << Pieces{"a\\x"};
    // The separator wins over the escape when both are the same byte, so each of the three
    // backslashes splits the text.
    QTest::newRow("separator that is also the escape")
        << std::string("a\\\\b\\") << '\\' << Pieces{"a", "", "b", ""};

    // Texts are read in blocks of 64 bytes: runs of escapes that end on,
    // before and after a block's edge, and separators on either side of it.
    for (int prefix = 60; prefix <= 66; ++prefix) {
        // A prefix of 63 with a run of 2 puts one backslash at the end of the first block and one
        // at the start of the next.
        for (int run = 1; run <= 4; ++run) {
            const std::string lead(std::size_t(prefix), 'a');
            // Each pair keeps one backslash. A run of 3 keeps one and escapes the blank, which
            // leaves one piece; a run of 4 keeps two and the blank splits.
            const std::string kept(std::size_t(run / 2), '\\');
            const std::string text = lead + std::string(std::size_t(run), '\\') + " b";
            const Pieces pieces = run % 2 ? Pieces{lead + kept + " b"} : Pieces{lead + kept, "b"};
            QTest::addRow("%d bytes, then %d escapes", prefix, run) << text << ' ' << pieces;
        }
    }
    // The added backslash makes the first run 201 long: 100 are kept and the last escapes the
    // blank. The second run stays at 200, so it keeps 100 and has nothing left over.
    const std::string longRun(200, '\\');
    QTest::newRow("escape run over several blocks")
        << longRun + "\\ a " + longRun << ' '
        << Pieces{std::string(100, '\\') + " a", std::string(100, '\\')};
}

void TestStringMultimap::splitEscaped()
{
    QFETCH(std::string, text);
    QFETCH(char, separator);
    QFETCH(std::vector<std::string>, pieces);

    // The entry already in the list has to stay in front, since the pieces are appended. The call
    // below needs its leading :: because the test slot of the same name hides the free function.
    std::vector<std::string> out{"before"};
    ::splitEscaped(out, text, separator, '\\');
    pieces.insert(pieces.begin(), "before");
    QCOMPARE(out, pieces);
}

void TestStringMultimap::addListLine()
{
    StringMultimap map;
    // The escaped comma stays in its piece, and the comma at the end adds an empty one: a, then
    // b,c, then an empty value.
    map.addListLine("k=a,b\\,c,", "=", ',', '\\');
    map.addListLine("k=d", "=", ',', '\\');
    // Empty text splits into no pieces, so the key is there with an empty list. The next two
    // lines, one with an empty key and one without a separator, add nothing.
    map.addListLine("e=", "=", ',', '\\');
    map.addListLine("=x", "=", ',', '\\');
    map.addListLine("none", "=", ',', '\\');
    // The first separator divides key and value; a second one is part of the value.
    map.addListLine("two<>x<>y", "<>", ',', '\\');
    QCOMPARE(map.values("k"), (ValueList{"a", "b,c", "", "d"}));
    QCOMPARE(map.elements().count("e"), std::size_t(1));
    QVERIFY(map.values("e").empty());
    QCOMPARE(map.values("two"), (ValueList{"x<>y"}));
    // The three keys are k, e and two.
    QCOMPARE(map.elements().size(), std::size_t(3));
}

void TestStringMultimap::parseArguments()
{
    // Four of these are skipped: a key with a blank, an empty key, an argument without a separator
    // and a key with a hyphen. The other four fill three keys, because list comes twice and
    // collects its values.
    const char *arguments[] = {"list=a,b\\,c", "bad key=1", "=1", "novalue", "empty=",
                               "a-b=1",        "ok_1=x=y",  "list=d"};
    StringMultimap map;
    map.parseArguments(int(std::size(arguments)), arguments, "=", ',', '\\');
    QCOMPARE(map.values("list"), (ValueList{"a", "b,c", "d"}));
    QCOMPARE(map.values("ok_1"), (ValueList{"x=y"}));
    QCOMPARE(map.elements().count("empty"), std::size_t(1));
    QVERIFY(map.values("empty").empty());
    QCOMPARE(map.elements().size(), std::size_t(3));

    // "#" passes the getters' rule but not the argument reader's.
    const char *extra[] = {"a#=1"};
    map.parseArguments(1, extra, "=", ',', '\\');
    QCOMPARE(map.elements().size(), std::size_t(3));
}

void TestStringMultimap::validatingGettersRefuseKeys_data()
{
    QTest::addColumn<std::string>("key");
    QTest::addColumn<bool>("valid");

    QTest::newRow("blank") << std::string("a b") << false;
    QTest::newRow("dot") << std::string("a.b") << false;
    QTest::newRow("non-ASCII") << std::string("\xC3\xA4") << false;
    QTest::newRow("colon") << std::string("a:") << false;
    // The rule concerns the characters of a key, so a key that has none passes.
    QTest::newRow("empty key") << std::string() << true;
    QTest::newRow("extra characters") << std::string("aZ9_#!^*$%") << true;
}

void TestStringMultimap::validatingGettersRefuseKeys()
{
    QFETCH(std::string, key);
    QFETCH(bool, valid);

    // Such keys come from parsed text; build the map the same way.
    StringMultimap map;
    map.add(key, "7");
    map.addChild(key, makeMap({{"x", "1"}}));
    // Compared at the end to show that no getter, refused or not, adds an entry to the map.
    const StringMultimap before = map;
    const QString refused = valid ? QString() : QStringLiteral("Invalid identifier");

    // For a refused key the exception leaves the lambda before its QCOMPARE can compare anything.
    // For a valid key the lambda runs to its end and the message is empty.
    QCOMPARE(raisedMessage([&] { QCOMPARE(map.value(key), std::string("7")); }), refused);
    QCOMPARE(raisedMessage([&] { QCOMPARE(map.count(key), std::size_t(1)); }), refused);
    QCOMPARE(raisedMessage([&] { QCOMPARE(map.valueOr(key, "d"), std::string("7")); }), refused);
    QCOMPARE(raisedMessage([&] { QCOMPARE(map.childCount(key), std::size_t(1)); }), refused);
    QCOMPARE(raisedMessage([&] { QCOMPARE(map.getInt(key), std::int64_t(7)); }), refused);
    QCOMPARE(raisedMessage([&] { QCOMPARE(map.child(key).value("x"), std::string("1")); }),
             refused);

    // The probing getters look any key up.
    QVERIFY(map.has(key));
    QVERIFY(map.getBool(key));
    QCOMPARE(map.values(key, true), ValueList{"7"});
    QVERIFY(map.hasChild(key));
    QCOMPARE(map, before);
}

void TestStringMultimap::getInt_data()
{
    QTest::addColumn<std::string>("value");
    QTest::addColumn<qint64>("number");

    const qint64 largest = std::numeric_limits<qint64>::max();
    const qint64 smallest = std::numeric_limits<qint64>::min();
    QTest::newRow("digits then letters") << std::string("123abc") << qint64(123);
    QTest::newRow("no leading digits") << std::string("abc1") << qint64(0);
    QTest::newRow("empty") << std::string() << qint64(0);
    QTest::newRow("white space and sign") << std::string(" \t-42") << qint64(-42);
    QTest::newRow("plus sign") << std::string("+7") << qint64(7);
    QTest::newRow("largest") << std::string("9223372036854775807") << largest;
    // Numbers outside the range end at the nearest limit instead of wrapping round or raising an
    // exception.
    QTest::newRow("above the range") << std::string("99999999999999999999") << largest;
    QTest::newRow("below the range") << std::string("-99999999999999999999") << smallest;
}

void TestStringMultimap::getInt()
{
    QFETCH(std::string, value);
    QFETCH(qint64, number);
    // The value under test is the second one, after a 0, so reading index 1 is checked along with
    // the conversion.
    const StringMultimap map = makeMap({{"n", "0"}, {"n", value}});
    QCOMPARE(qint64(map.getInt("n", 1)), number);
}

void TestStringMultimap::getBool_data()
{
    QTest::addColumn<StringMultimap>("map");
    QTest::addColumn<bool>("truth");

    // Only the exact texts 0 and false and an empty value are false, as is having no value at all.
    // The text isn't read as a number, which is why 00 and a 0 after a blank count as true.
    QTest::newRow("0") << makeMap({{"b", "0"}}) << false;
    QTest::newRow("false") << makeMap({{"b", "false"}}) << false;
    QTest::newRow("empty") << makeMap({{"b", ""}}) << false;
    QTest::newRow("missing") << StringMultimap() << false;
    // The key exists here but its list is empty, unlike in the row before, where the key itself is
    // missing.
    StringMultimap noValues;
    noValues.addListLine("b=", "=", ',', '\\');
    QTest::newRow("no values") << noValues << false;
    QTest::newRow("00") << makeMap({{"b", "00"}}) << true;
    QTest::newRow("False") << makeMap({{"b", "False"}}) << true;
    QTest::newRow("no") << makeMap({{"b", "no"}}) << true;
    QTest::newRow("blank zero") << makeMap({{"b", " 0"}}) << true;
    QTest::newRow("only the first counts") << makeMap({{"b", "1"}, {"b", "0"}}) << true;
    QTest::newRow("only the first counts, false") << makeMap({{"b", "0"}, {"b", "1"}}) << false;
}

void TestStringMultimap::getBool()
{
    QFETCH(StringMultimap, map);
    QFETCH(bool, truth);
    QCOMPARE(map.getBool("b"), truth);
}

void TestStringMultimap::errors()
{
    const StringMultimap map = makeMap({{"k", "1"}}, {{"c", makeMap({{"x", "y"}})}});
    const StringMultimap before = map;
    const QString noField = QStringLiteral("No such field");
    const QString noIndex = QStringLiteral("No field with that index");
    // Has to exist before the calls below, or their messages would not be gathered.
    LogCapture log;

    QCOMPARE(raisedMessage([&] { map.value("missing"); }), noField);
    QCOMPARE(raisedMessage([&] { map.getInt("missing"); }), noField);
    // The true asks for an exception when the key is missing; without it values() hands back an
    // empty list.
    QCOMPARE(raisedMessage([&] { map.values("missing", true); }), noField);
    // The key exists, so the message names the index: k has one value, and index 1 would be the
    // second.
    QCOMPARE(raisedMessage([&] { map.value("k", 1); }), noIndex);
    QCOMPARE(raisedMessage([&] { map.getInt("k", 1); }), noIndex);
    QCOMPARE(raisedMessage([&] { map.value("bad key"); }), QStringLiteral("Invalid identifier"));
    // Nested maps are looked up among the nested maps only.
    QCOMPARE(raisedMessage([&] { map.value("c"); }), noField);
    // child() raises nothing for a missing key: it logs an error and returns an empty map. Here k
    // has a value but no nested map.
    QCOMPARE(raisedMessage([&] { QVERIFY(map.child("k").elements().empty()); }), QString());
    QVERIFY(map.child("c", 1).elements().empty());
    QCOMPARE(map, before);
    const QStringList logged = log.leveledMessages(QStringLiteral("StringMultimap")).filter(QStringLiteral("ERROR"));
    // Only some failures are logged as errors: the three lookups of a missing key by value() and
    // getInt(), and the two by child(). A wrong index for a value, a refused key and values()
    // leave none.
    QCOMPARE(logged, (QStringList{"ERROR no such field missing, total 1", "ERROR no such field missing, total 1",
                                  "ERROR no such field c, total 1",
                                  "ERROR No such nested map 'k'", "ERROR No nested map with that index"}));

    // Raised by value and caught as a standard exception.
    try {
        map.value("missing");
        // Reached only when value() returned, and then it ends the test as failed.
        QFAIL("no exception");
    } catch (const std::exception &error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("No such field"));
    }
}

void TestStringMultimap::missingResultsAreShared()
{
    const StringMultimap map = makeMap({{"k", "1"}}, {{"c", makeMap({{"x", "y"}})}});
    const StringMultimap other;

    QVERIFY(map.values("a").empty());
    // The addresses are compared, not the contents: two different maps return the same empty list.
    QCOMPARE(&map.values("a"), &other.values("b"));

    const StringMultimap &missingKey = map.child("missing");
    QVERIFY(missingKey == StringMultimap());
    // A missing key and an index past the end give the same shared empty map, also across
    // different maps.
    QCOMPARE(&map.child("c", 1), &missingKey);
    QCOMPARE(&other.child("c"), &missingKey);
    QCOMPARE(map.child("c").value("x"), std::string("y"));

    // valueOr() returns a reference, which may be to this very object. It therefore needs a name
    // here; a temporary would be gone before the addresses are compared.
    const std::string fallback = "default";
    QCOMPARE(&map.valueOr("k", fallback, 1), &fallback);
    QCOMPARE(&map.valueOr("missing", fallback), &fallback);
    QCOMPARE(map.valueOr("k", fallback, 0), std::string("1"));

    QVERIFY(map.has("k", 0));
    QVERIFY(!map.has("k", 1));
    QVERIFY(map.hasChild("c", 0));
    QVERIFY(!map.hasChild("c", 1));
    QVERIFY(!map.hasChild("k"));
}

void TestStringMultimap::emptyListKey()
{
    StringMultimap map;
    map.addListLine("k=", "=", ',', '\\');
    QCOMPARE(map.elements().count("k"), std::size_t(1));
    QVERIFY(!map.has("k", 0));
    QCOMPARE(map.count("k"), std::size_t(0));
    // With the key present but its list empty, index 0 is already out of range, so the message
    // speaks of the index and not of the field.
    QCOMPARE(raisedMessage([&] { map.value("k"); }),
             QStringLiteral("No field with that index"));
}

void TestStringMultimap::adders()
{
    StringMultimap map;
    // add() takes any bytes as a key, including ones the validating getters refuse and ones the
    // text form can't carry back.
    map.add("any key: \n", "v");
    map.add("n", 42);
    map.add("n", -1.5);
    map.add("n", "literal");
    // A null pointer is stored as an empty value, so the list still grows by one.
    map.add("n", static_cast<const char *>(nullptr));
    map.add("n", std::string("text"));
    QCOMPARE(map.values("any key: \n"), ValueList{"v"});
    QCOMPARE(map.values("n"),
             (ValueList{"42", "-1.5", "literal", "", "text"}));

    StringMultimap child = makeMap({{"x", "1"}});
    map.addChild("c", child);
    // The map took a copy, so a change to child afterwards must not show in it.
    child.add("x", "2");
    QCOMPARE(map.child("c"), makeMap({{"x", "1"}}));
}

void TestStringMultimap::dump()
{
    std::ostringstream stream;
    stream << makeMap({{"b", "2"}, {"a", "1"}, {"b", "3"}}, {{"c", makeMap({{"x", "y"}})}});
    // The size counts the keys that have values, here a and b, and the number in brackets is the
    // count of values under a key. The nested map c doesn't appear in the dump.
    QCOMPARE(QByteArray::fromStdString(stream.str()),
             QByteArray("StringMultimap (size = 2)\n"
                        "  a[1]\n"
                        "    1\n"
                        "  b[2]\n"
                        "    2\n"
                        "    3\n"
                        "\n"));
}

void TestStringMultimap::copyAndMove()
{
    StringMultimap original = exampleMap();
    StringMultimap copy = original;
    copy.add("url", "d");
    QCOMPARE(original, exampleMap());

    StringMultimap moved = std::move(original);
    QCOMPARE(moved, exampleMap());
    // Both halves of the source are checked, since values and nested maps could be moved one
    // without the other.
    QVERIFY(original.elements().empty() && original.children().empty());

    StringMultimap assigned;
    // The key that was there before the assignment must be gone, not merged with the new ones.
    assigned.add("old", "1");
    assigned = std::move(moved);
    QCOMPARE(assigned, exampleMap());
    QVERIFY(moved.elements().empty() && moved.children().empty());
}

void TestStringMultimap::parseFileMissingOrFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << QStringLiteral("missing.strmp");
    QTest::newRow("folder") << QStringLiteral("folder");
}

void TestStringMultimap::parseFileMissingOrFolder()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));

    // Filled beforehand to show that a failed parseFile() leaves the map as it was.
    StringMultimap map = exampleMap();
    // parseFile() takes the path as bytes, so the QString is turned into the file system's
    // encoding first.
    const std::string path = QFile::encodeName(dir.filePath(name)).toStdString();
    QCOMPARE(raisedMessage([&] { map.parseFile(path); }), QStringLiteral("Failed to open file"));
    QCOMPARE(map, exampleMap());
}

void TestStringMultimap::parseFileDropsCarriageReturns()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crlf.strmp"));

    // A carriage return stays where no line feed follows it. The pair of the
    // long line straddles the first 64 KiB of the file.
    const QByteArray head = "k: 1\r\nk: a\rb\r\r\nNested#n: x: 2\\\r\n\r\n";
    // The 34 bytes of head, the 6 of "long: " and 65495 letters make 65535. The carriage return is
    // thus the last byte of the first 64 KiB and its line feed the first byte after it.
    const int longSize = 65535 - head.size() - 6;
    const QByteArray content =
        head + "long: " + QByteArray(longSize, 'x') + "\r\nlast: 3\r";
    QCOMPARE(content.indexOf("\r\nlast"), 65535);
    writeFile(path, content);

    StringMultimap fromFile;
    fromFile.parseFile(QFile::encodeName(path).toStdString());
    // Only the carriage return right before a line feed is dropped: of the two behind b one stays,
    // and so does the one that ends the file.
    StringMultimap expected = makeMap({{"k", "1"}, {"k", "a\rb\r"}, {"last", "3\r"}},
                                      {{"n", makeMap({{"x", "2"}})}});
    expected.add("long", std::string(size_t(longSize), 'x'));
    QCOMPARE(fromFile, expected);

    // The same text handed to parse keeps them; the escaped carriage return
    // no longer continues the nested entry.
    const StringMultimap fromText = parsed(content.toStdString());
    QCOMPARE(fromText.values("k"), (ValueList{"1\r", "a\rb\r\r"}));
    // Here the backslash escapes the carriage return instead of the line feed, so the entry ends
    // at that line feed and the value keeps the carriage return.
    QCOMPARE(fromText.child("n").value("x"), std::string("2\r"));
}

void TestStringMultimap::parseFileEmptyAndRelative()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("empty.strmp")), QByteArray());
    // A relative path depends on the current folder, which belongs to the whole process, so the
    // old one is kept to go back to.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // Later tests need the folder back even when a check here fails.
    auto restore = qScopeGuard([&previous] { QDir::setCurrent(previous); });
    // The path's bytes reach the file system unchanged.
    const char nonAscii[] = "\xC3\xA4 file.strmp";
    {
        std::ofstream file(nonAscii, std::ios::binary);
        file << kExampleText;
    }

    StringMultimap map;
    map.parseFile("empty.strmp");
    // An empty file is no error and adds nothing.
    QVERIFY(map == StringMultimap());
    map.parseFile(nonAscii);
    // From here on the guard isn't needed: the next line goes back itself and, unlike the guard,
    // checks that it worked.
    restore.dismiss();
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(map, exampleMap());
}

// With TRACE let through, the reader shows every map it reads, at every
// depth, with its text and each of its lines unescaped as read at that depth.
void TestStringMultimap::parseShowsEachLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("shown");

    // These three helpers spell out the messages around one map: opened() before its lines,
    // closed() after them, and nested() where an entry turns out to be a nested map. The expected
    // log is put together from them in the order of reading, inner maps between the lines of the
    // outer one.
    const auto opened = [](const std::string &content, int lines) {
        return QStringList{QStringLiteral("DEBUG Parsing StringMultimap of size %1").arg(content.size()),
                           "TRACE Splitting", QStringLiteral("TRACE Done splitting: %1 lines").arg(lines)};
    };
    const auto closed = [](const std::string &content, int lines) {
        return QStringList{
            QStringLiteral("TRACE Done Parsing StringMultimap of size %1 with %2 lines").arg(content.size()).arg(lines)};
    };
    const auto nested = [](const QString &key, const std::string &content) {
        const QString value = QString::fromStdString(content);
        return QStringList{"TRACE Parsing line " + key + ": " + value,
                           "TRACE val is '" + value + "'",
                           "TRACE Finding '" + key + "'",
                           "TRACE found: true",
                           "TRACE Assertion true",
                           "TRACE Created submap: 1",
                           "TRACE Parsing nested [key " + key + "] XXX'" + value + "'XXX"};
    };

    // The text has four lines. The two that are no entries are still shown, but no value follows
    // them.
    const std::string plain = "k: a\\,b\n: no key\nno entry\nk: 2";
    QTest::newRow("entries and lines that are none")
        << QByteArray::fromStdString(plain)
        << opened(plain, 4) + QStringList{"TRACE Parsing line k: a,b", "TRACE val is 'a,b'",
                                          "TRACE Parsing line : no key", "TRACE Parsing line no entry",
                                          "TRACE Parsing line k: 2", "TRACE val is '2'"}
            + closed(plain, 4);

    // Each depth escapes the texts below it once more.
    const std::string inner = encoded(makeMap({{"y", "2,3"}}));
    // Each of these is the text as seen at its own depth, so encoding the map of that depth on its
    // own gives what the log should show once the outer escapes are gone.
    const std::string middle = encoded(makeMap({{"x", "1"}}, {{"m", makeMap({{"y", "2,3"}})}}));
    const std::string top =
        encoded(makeMap({{"k", "v\n1"}}, {{"n", makeMap({{"x", "1"}}, {{"m", makeMap({{"y", "2,3"}})}})}}));
    // The line feed at the end of a text leaves one empty line behind it, which is counted and
    // shown too. That is why inner has 2 lines for its single entry, and middle and top have 3
    // each.
    QTest::newRow("nested twice")
        << QByteArray::fromStdString(top)
        << opened(top, 3) + QStringList{"TRACE Parsing line k: v\n1", "TRACE val is 'v\n1'"}
            + nested("Nested#n", middle) + opened(middle, 3) + QStringList{"TRACE Parsing line x: 1", "TRACE val is '1'"}
            + nested("Nested#m", inner) + opened(inner, 2)
            + QStringList{"TRACE Parsing line y: 2,3", "TRACE val is '2,3'", "TRACE Parsing line "} + closed(inner, 2)
            + QStringList{"TRACE Parsing line "} + closed(middle, 3) + QStringList{"TRACE Parsing line "}
            + closed(top, 3);

    // An empty nested text has no line; one that ends at the end of the
    // whole text is read as far as it goes.
    const std::string empty = "Nested#e: \nNested#f: z: 1\\";
    QTest::newRow("nested empty and nested at the end")
        << QByteArray::fromStdString(empty)
        << opened(empty, 2) + nested("Nested#e", "") + opened("", 0) + closed("", 0)
            + nested("Nested#f", "z: 1") + opened("z: 1", 1)
            + QStringList{"TRACE Parsing line z: 1", "TRACE val is '1'"} + closed("z: 1", 1) + closed(empty, 2);
}

void TestStringMultimap::parseShowsEachLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, shown);
    LogCapture log;
    // The map itself is dropped; only the messages gathered while reading count.
    parsed(text.toStdString());
    QCOMPARE(log.leveledMessages(QStringLiteral("StringMultimap")), shown);
}

void TestStringMultimap::deepNestingIsCut()
{
    // The innermost text has no line feed or backslash, so the levels need no escapes and the text
    // grows by ten bytes per level.
    const auto nestedText = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i)
            text += "Nested#a: ";
        return text + "x: 1";
    };
    const StringMultimap *innermost = nullptr;

    const StringMultimap atLimit = parsed(nestedText(StringMultimap::MaxNestingDepth));
    QCOMPARE(chainDepth(atLimit, &innermost), StringMultimap::MaxNestingDepth);
    QCOMPARE(innermost->value("x"), std::string("1"));

    // One level more than allowed: the map at the limit is still made, but its own nested entry is
    // not followed, so it stays empty.
    const StringMultimap pastLimit = parsed(nestedText(StringMultimap::MaxNestingDepth + 1));
    QCOMPARE(chainDepth(pastLimit, &innermost), StringMultimap::MaxNestingDepth);
    QVERIFY(*innermost == StringMultimap());

    // Each level costs ten bytes of input: a megabyte would be far beyond
    // any stack without the limit.
    const StringMultimap hostile = parsed(nestedText(100000) + "\nafter: 2");
    QCOMPARE(chainDepth(hostile, &innermost), StringMultimap::MaxNestingDepth);
    // Only the nesting is cut. The lines after the deep entry are still read.
    QCOMPARE(hostile.value("after"), std::string("2"));
}

void TestStringMultimap::parseFileTraceIsBounded()
{
    QTemporaryDir dir;
    const QString smallPath = dir.filePath(QStringLiteral("small.strmp"));
    writeFile(smallPath, "k: 1\nNested#n: x: 2\n");
    // Every level doubles the backslashes of the levels below: written anew,
    // these 650 bytes would take about 2^64 bytes.
    const QString deepPath = dir.filePath(QStringLiteral("deep.strmp"));
    QByteArray deep;
    for (int i = 0; i < StringMultimap::MaxNestingDepth; ++i)
        deep += "Nested#a: ";
    writeFile(deepPath, deep + "x: 1");

    LogCapture log;
    StringMultimap map;
    map.parseFile(QFile::encodeName(smallPath).toStdString());
    map.parseFile(QFile::encodeName(deepPath).toStdString());
    const QStringList logged = log.leveledMessages(QStringLiteral("StringMultimap"));
    // The filter keeps the messages of parseFile() itself and leaves out those about single lines.
    // The small map is written out again in full; the deep one is replaced by a note, because its
    // text would pass the limit of 1048576 bytes.
    QCOMPARE(logged.filter(QRegularExpression(QStringLiteral("^DEBUG Parsing stringmap|^TRACE Reencoded"))),
             (QStringList{"DEBUG Parsing stringmap file " + smallPath, "TRACE Reencoded: k: 1\nNested#n: x: 2\\\n\n",
                          "DEBUG Parsing stringmap file " + deepPath,
                          "TRACE Reencoded: not shown, longer than 1048576 bytes"}));
}

QTEST_MAIN(TestStringMultimap)
#include "tst_stringmultimap.moc"
