/*
 * Checks a set of native helpers through Qt Test: exception texts, string formatting, URL and
 * separator splitting, UTF-8 conversion, file paths and child processes. The table-driven tests
 * state each case as a row of inputs and expected results, and the test body runs once per row.
 * The others work on real things: temporary folders, the running test program itself, and small
 * shell commands whose output is read back from a file. The URL test also depends on a
 * process-wide number sequence, so it measures that sequence around the call instead of expecting
 * fixed numbers.
 */
#include "EscapedSplit.h"
#include "MyException.h"
#include "ProgramPaths.h"
#include "RunProcess.h"
#include "SequenceId.h"
#include "StringFormat.h"
#include "UrlSplit.h"
#include "WString.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <string>
#include <vector>

// Qt Test keeps table cells as QVariant values, so a type Qt does not know must be declared here
// before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::wstring)
Q_DECLARE_METATYPE(std::vector<std::wstring>)

namespace {

std::wstring wide(const QString &text)
{
    return text.toStdWString();
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself but fills
// the table for the slot of the same name, so the two must be renamed together. QFETCH finds a
// column by its name and type, so its variables must match the addColumn calls.
class NativeHelpersTest : public QObject
{
    Q_OBJECT

private slots:
    void describeIsTheTextForm_data()
    {
        QTest::addColumn<bool>("serious");
        QTest::addColumn<int>("line");
        QTest::addColumn<std::string>("message");
        QTest::addColumn<std::string>("expected");
        // The hexadecimal number in the text follows the kind of error: ffff0000 for SeriousError,
        // ffff0001 for NotImplemented. The message goes in brackets after the fixed wording of
        // that kind, and the brackets stay even when it is empty.
        QTest::newRow("serious") << true << 12 << std::string("Failed to open file 'x' for hashing")
                                 << std::string("Exception ffff0000 at line 12 in file src/a.cpp: "
                                                "Serious Error!!(Failed to open file 'x' for hashing)");
        QTest::newRow("not implemented") << false << 7 << formatString("Hashing algorithm %d", 1)
                                         << std::string("Exception ffff0001 at line 7 in file src/a.cpp: "
                                                        "Not implemented yet(Hashing algorithm 1)");
        QTest::newRow("empty message") << true << 0 << std::string()
                                       << std::string("Exception ffff0000 at line 0 in file src/a.cpp: "
                                                      "Serious Error!!()");
    }
    void describeIsTheTextForm()
    {
        QFETCH(bool, serious);
        QFETCH(int, line);
        QFETCH(std::string, message);
        QFETCH(std::string, expected);
        const MyException exception(serious ? SeriousError : NotImplemented, "src/a.cpp", line, message);
        QCOMPARE(exception.describe(), expected);
        // Exceptions may be copied on their way to a handler, so a copy has to give the same text
        // as the object it came from.
        const MyException copy(exception);
        QCOMPARE(copy.describe(), expected);
        QCOMPARE(copy.category, std::string("MyException"));
    }

    void throwNamesItsOwnPlace()
    {
        try {
            VLX_THROW(SeriousError, "gone");
        } catch (const MyException &exception) {
            // The macro stands two lines above this one, hence the subtraction. Adding or removing
            // a line between them breaks the check.
            QCOMPARE(exception.line, __LINE__ - 2);
            QCOMPARE(exception.file, std::string(__FILE__));
            QCOMPARE(exception.message, std::string("gone"));
            return;
        }
        QFAIL("nothing thrown");
    }

    void formatStringKeepsLongTexts()
    {
        QCOMPARE(formatString("file_%lld", 0LL), std::string("file_0"));
        // With the two angle brackets the result is 10002 characters long, so a formatter that cut
        // its output at a smaller fixed buffer would fail here.
        const std::string longText(10000, 'x');
        QCOMPARE(formatString("<%s>", longText.c_str()), "<" + longText + ">");
    }

    // Every call without a file name takes the next number of the one
    // sequence, as every fetcher does.
    void splitUrlParts_data()
    {
        QTest::addColumn<std::string>("address");
        QTest::addColumn<bool>("isAddress");
        QTest::addColumn<std::string>("host");
        QTest::addColumn<std::string>("path");
        QTest::addColumn<std::string>("fileName");
        QTest::newRow("plain") << std::string("http://h.example/a/b.zip") << true << std::string("h.example")
                               << std::string("/a/b.zip") << std::string("b.zip");
        // The port stays with the host and the query stays with the path. The file name is
        // whatever follows the last slash, even one inside the query, so "/a/b.zip?x=1/2" gives
        // "2".
        QTest::newRow("https, port, query")
            << std::string("https://h.example:8080/a/b.zip?x=1/2") << true << std::string("h.example:8080")
            << std::string("/a/b.zip?x=1/2") << std::string("2");
        QTest::newRow("query in the file name") << std::string("http://h/get?id=5") << true << std::string("h")
                                                << std::string("/get?id=5") << std::string("get?id=5");
        // A slash after a backslash does not end a piece, and the backslash is kept in both the
        // path and the file name.
        QTest::newRow("escaped slash") << std::string("http://h/dir/a\\/b") << true << std::string("h")
                                       << std::string("/dir/a\\/b") << std::string("a\\/b");
        // "file_#" is a marker, not a literal result: the test body replaces it with the numbered
        // name it expects.
        QTest::newRow("no path") << std::string("http://h.example") << true << std::string("h.example")
                                 << std::string() << std::string("file_#");
        QTest::newRow("path ends in slash") << std::string("HTTP://h/dir/") << true << std::string("h")
                                            << std::string("/dir/") << std::string("file_#");
        // A refused address must leave all three outputs empty, not untouched; the test body fills
        // them with "stale" beforehand to tell the two apart.
        QTest::newRow("other scheme") << std::string("ftp://h/a") << false << std::string() << std::string()
                                      << std::string();
        QTest::newRow("no scheme") << std::string("h/a") << false << std::string() << std::string()
                                   << std::string();
    }
    void splitUrlParts()
    {
        QFETCH(std::string, address);
        QFETCH(bool, isAddress);
        QFETCH(std::string, host);
        QFETCH(std::string, path);
        QFETCH(std::string, fileName);
        // Reading the sequence also advances it. If this call returns 10, a generated name takes
        // 11 and the later reading gives 12, so the name is "file_11". With a name in the address,
        // or a refused address, nothing is taken in between and the later reading gives 11.
        const std::uint64_t before = nextSequenceId();
        std::string gotHost = "stale", gotPath = "stale", gotFile = "stale";
        QCOMPARE(splitUrl(address, gotHost, gotPath, gotFile), isAddress);
        const std::uint64_t after = nextSequenceId();
        if (fileName == "file_#") {
            QCOMPARE(after, before + 2);
            fileName = "file_" + std::to_string(before + 1);
        } else {
            QCOMPARE(after, before + 1);
        }
        QCOMPARE(gotHost, host);
        QCOMPARE(gotPath, path);
        QCOMPARE(gotFile, fileName);
    }

    void splitEscapedWide_data()
    {
        QTest::addColumn<std::wstring>("text");
        QTest::addColumn<char>("separator");
        QTest::addColumn<std::vector<std::wstring>>("pieces");
        // Empty text gives no pieces at all, while a separator at the end of "a." does give a
        // last, empty piece.
        QTest::newRow("empty") << std::wstring() << '.' << std::vector<std::wstring>{};
        QTest::newRow("version") << wide("2.0.5") << '.' << std::vector<std::wstring>{L"2", L"0", L"5"};
        QTest::newRow("trailing separator") << wide("a.") << '.' << std::vector<std::wstring>{L"a", L""};
        QTest::newRow("escaped separator") << wide("a\\.b.c") << '.' << std::vector<std::wstring>{L"a.b", L"c"};
        QTest::newRow("escaped escape") << wide("a\\\\.b") << '.' << std::vector<std::wstring>{L"a\\", L"b"};
        QTest::newRow("wide characters") << wide(QStringLiteral("Grüße.€\\.x"))
                                         << '.' << std::vector<std::wstring>{wide("Grüße"), wide("€.x")};
        // Here the separator is also the escape character, and separating wins: each backslash
        // splits the text and none is taken as an escape.
        QTest::newRow("backslash both") << wide("HKLM\\Software\\a") << '\\'
                                        << std::vector<std::wstring>{L"HKLM", L"Software", L"a"};
    }
    void splitEscapedWide()
    {
        QFETCH(std::wstring, text);
        QFETCH(char, separator);
        QFETCH(std::vector<std::wstring>, pieces);
        // The entry already present shows that pieces are added behind the existing content,
        // without clearing the vector.
        std::vector<std::wstring> out{L"kept"};
        splitEscaped(out, text, separator, '\\');
        pieces.insert(pieces.begin(), L"kept");
        QCOMPARE(out, pieces);
    }

    void textConversion_data()
    {
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<std::wstring>("text");
        QTest::addColumn<std::string>("utf8");
        QTest::newRow("empty") << std::string() << std::wstring() << std::string();
        QTest::newRow("ascii") << std::string("/start x") << std::wstring(L"/start x") << std::string("/start x");
        // The letter e is written as \x65 because a hex escape takes in every hex digit that
        // follows, so a plain e would become part of \x9F.
        QTest::newRow("utf-8") << std::string("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC") << wide(QStringLiteral("Grüße €"))
                               << std::string("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC");
        // The single wchar_t holds the whole code point 0x1F3AE, so this row relies on a wchar_t
        // wider than 16 bits.
        QTest::newRow("beyond the basic plane") << std::string("\xF0\x9F\x8E\xAE") << std::wstring(1, wchar_t(0x1F3AE))
                                                << std::string("\xF0\x9F\x8E\xAE");
        // Each byte that cannot be decoded becomes one U+FFFD. \xC3 lacks its second byte, but the
        // bracket after it survives; \xFF is never valid; the cut-off \xE2\x82 counts as two. The
        // utf8 column therefore differs from the input.
        QTest::newRow("broken utf-8") << std::string("a\xC3(\xFF\xE2\x82") << std::wstring(L"a\xFFFD(\xFFFD\xFFFD\xFFFD")
                                      << std::string("a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
        // Two bytes of an overlong slash and three of an encoded surrogate give five replacements,
        // again one per byte.
        QTest::newRow("overlong and surrogate")
            << std::string("\xC0\xAF\xED\xA0\x80") << std::wstring(5, wchar_t(0xFFFD))
            << std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    }
    void textConversion()
    {
        QFETCH(std::string, bytes);
        QFETCH(std::wstring, text);
        QFETCH(std::string, utf8);
        const WString converted(bytes);
        QCOMPARE(std::wstring(converted), text);
        QCOMPARE(Utf8String(converted), utf8);
        QCOMPARE(std::wstring(WString(L"x", bytes)), L"x" + text);
        WString appended(L"x", L'y');
        QCOMPARE(std::wstring(appended.append(bytes).append(std::wstring(L"z"))), L"xy" + text + L"z");
    }

    void lonePartsOfCharactersBecomeReplacements()
    {
        // A lone surrogate and the first value past the last code point, 0x10FFFF, have no UTF-8
        // form, so each becomes a replacement while the letter between them is kept.
        const std::wstring text{wchar_t(0xD800), L'a', wchar_t(0x110000)};
        QCOMPARE(Utf8String(text), std::string("\xEF\xBF\xBD" "a" "\xEF\xBF\xBD"));
    }

    void pathsOfFiles()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("größe.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A size cut to 32 bits would come back as 1073741824 instead of 5368709120.
        QVERIFY(file.resize(qint64(5) << 30)); // sparse, beyond 32 bits
        file.close();
        QCOMPARE(fileSize(wide(path)), std::int64_t(5) << 30);
        QCOMPARE(fileSize(wide(folder.filePath(QStringLiteral("missing")))), std::int64_t(-1));
        // Backslashes count as folder separators here, whatever platform the test runs on.
        QCOMPARE(fileNameOf("C:\\a\\b.txt"), std::string("b.txt"));
        QCOMPARE(fileNameOf("b.txt"), std::string("b.txt"));
        const QFileInfo self(QCoreApplication::applicationFilePath());
        QCOMPARE(QString::fromStdWString(moduleDirectory()), self.absolutePath());
        QCOMPARE(QString::fromStdWString(moduleFileName()), self.fileName());
    }

    // The child gets its arguments one by one, quotes and blanks included.
    void runProcessPassesArgumentsAsTheyAre()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString record = folder.filePath(QStringLiteral("args"));
        // With -c, sh takes the first argument after the script as $0, here the record file, and
        // the rest as "$@". printf repeats its format for each of them, so every argument lands on
        // its own line. Exit code 3 shows that the child's own code is returned.
        const std::vector<std::wstring> arguments{L"-c", L"printf '%s\\n' \"$@\" > \"$0\"; exit 3",
                                                  wide(record), L"a b", L"x\" -y \"z", L"Grüße"};
        QCOMPARE(runProcess(L"sh", arguments, kWaitForever), std::uint32_t(3));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("a b\nx\" -y \"z\nGrüße\n"));
    }

    void runProcessEndings()
    {
        QCOMPARE(runProcess(L"/bin/true", {}, 10000), std::uint32_t(0));
        // The shell kills itself, so there is no exit code; a death by signal is reported as 128
        // plus the signal number, here 137.
        QCOMPARE(runProcess(L"/bin/sh", {L"-c", L"kill -9 $$"}, 10000), std::uint32_t(128 + 9));
        QCOMPARE(runProcess(L"/nonexistent/program", {}, 10000), kProcessNotStarted);
        QCOMPARE(runProcess(L"", {}, 10000), kProcessNotStarted);
        QElapsedTimer timer;
        timer.start();
        // The child needs five seconds but the wait is limited to 200 milliseconds, so the call
        // must use up that time and then report the child as still running.
        QCOMPARE(runProcess(L"sleep", {L"5"}, 200), kProcessStillActive);
        QVERIFY(timer.elapsed() >= 200);
        QVERIFY(timer.elapsed() < 20000);
    }

    // The child sees no descriptor of the caller beyond the standard three.
    void runProcessPassesNoDescriptors()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // This file stays open during the call, so the caller holds a descriptor beyond the
        // standard three.
        QFile open(folder.filePath(QStringLiteral("held")));
        QVERIFY(open.open(QIODevice::WriteOnly));
        const QString record = folder.filePath(QStringLiteral("fds"));
        // The redirection replaces the standard output of ls and so adds no descriptor to the
        // list.
        QCOMPARE(runProcess(L"sh", {L"-c", L"ls /proc/self/fd > \"$0\"", wide(record)}, kWaitForever),
                 std::uint32_t(0));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Without trimming, the final newline would add an empty entry and raise the count by one.
        const QList<QByteArray> descriptors = file.readAll().trimmed().split('\n');
        // ls itself holds one more for the folder it reads.
        QVERIFY2(descriptors.size() <= 4, file.fileName().toUtf8());
    }
};

// This main creates a QCoreApplication, which applicationFilePath needs, but no GUI. The moc
// output is included below because the Q_OBJECT class is defined in a source file, and it must
// come after the class.
QTEST_GUILESS_MAIN(NativeHelpersTest)
#include "tst_nativehelpers.moc"
