/*
 * Checks the logging setup from the outside, by comparing the log file, the standard error text
 * and the MDC values with exact expectations. The same executable plays several parts: main looks
 * at the command line and writes a threshold setting, emits a fixed set of log statements, takes
 * part in a start-up race, or runs the tests. Tests of the configuration place the program in a
 * temporary folder, usually with a log.conf beside it, start it there and read what it left
 * behind. The remaining tests call the formatting, location and scope helpers in the test process
 * itself. The expected texts mirror the statements in runChild, so a change there has to be
 * carried into the tables and lists that expect them.
 */
#include "platform/ProgramIdentity.h"
#include "support/base/AclEntries.h"
#include "utils/Logging.h"
#include "utils/NDC.h"
#include "utils/NamedLogger.h"
#include "utils/ObjectContext.h"
#include "utils/VariantLogRecord.h"

#include <QtTest>

#include <log4cxx/mdc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// Logging is configured once per process, from files beside the program, so
// every configuration case runs a copy of this binary in a folder of its own.
namespace {

// The name shows up in the logger field of both layouts, and the tests filter on it to leave out
// the lines that the configuration writes about itself.
Logging::NamedLogger childLogger("Child");

// Statements inside this class appear under the logger name ContextOwner, while those made through
// childLogger appear under Child. That lets fileLayoutIsExact check both ways of naming a logger
// in one run.
class ContextOwner final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ContextOwner)

public:
    ContextOwner() = default;

    // Public, so that runChild can name the context and scopeEndsAfterItsObject can open a scope
    // on it from outside the class.
    Logging::ObjectContext m_logContext;

    // With the context named ctx, the four lines carry (ctx), (ctx), (ctx) and (ctx ctx). The
    // first nested call finds the object already marked and pushes nothing, but its end clears the
    // mark, so the second nested call pushes the name once more.
    void outer()
    {
        Logging::ObjectNDC ndc(m_logContext);
        LOG_INFO("outer before");
        inner();
        LOG_INFO("outer after");
        inner();
    }
    void inner()
    {
        Logging::ObjectNDC ndc(m_logContext);
        LOG_INFO("inner");
    }
};

// Emits the fixed statements that the parent tests look for. Their order matters, because
// fileLayoutIsExact compares the whole sequence, and the return value 0 is checked by
// logFileIsTheUsersAlone.
int runChild()
{
    // The statement's location is written before its logger is looked up, so
    // the very first statement would show the configuration's own location.
    Logging::ensureConfigured();
    // One statement for each level from TRACE to ERROR lets a single run show where a threshold
    // cuts: at INFO the first two are missing, at WARN the first three.
    LOGN_TRACE(childLogger, "t-line");
    LOGN_DEBUG(childLogger, "d-line %1", 7);
    LOGN_INFO(childLogger, "i-line");
    // An invalid QVariant counts as no argument, so the second placeholder stays in the text: the
    // message ends in "and %2".
    LOGN_WARN(childLogger, "w-line %1 and %2", QStringLiteral("a"), QVariant());
    {
        Logging::VariantLogRecord(VLX_LEVEL_ERROR, QStringLiteral("v-line %1 and %2"),
                                  QStringLiteral("page.js"), -1, childLogger.logger())
            << 1 << QVariant();
    }
    ContextOwner owner;
    owner.m_logContext.setName(QStringLiteral("ctx"));
    owner.outer();
    return 0;
}

// The first configuration, held up on a thread of its own (log.conf is a FIFO
// that the test writes only later), while this thread looks up a logger and
// logs once the test sends a line.
int runRaceChild()
{
    // This thread stays inside the configuration until the test has written to the FIFO and closed
    // it, which keeps the race window open for as long as the test wants.
    std::thread first([] { Logging::ensureConfigured(); });
    char line[16];
    // Holds the main thread back until the test knows that the configuration has begun. Without it
    // the lookup below might be the one that configures.
    if (!std::fgets(line, sizeof line, stdin))
        return 2;
    LOGN_INFO(childLogger, "race-line");
    // The test takes this text as the sign that the statement above has returned. Standard output
    // is a pipe here and therefore buffered, so without the flush the text would only arrive at
    // exit.
    std::printf("logged\n");
    std::fflush(stdout);
    // Destroying a std::thread that is still joinable ends the process through std::terminate, so
    // the join has to come before the return.
    first.join();
    return 0;
}

// A copy of this program in the folder, so that it reads its log.conf there
// (a symlink would resolve to the real program and its folder).
QString copyProgram(const QTemporaryDir &dir)
{
    // The file name also decides the name of the log: the tests look for logchild.log in the same
    // folder.
    const QString program = dir.filePath(QStringLiteral("logchild"));
    // A hard link costs no copying and still has a path of its own in the folder. It can't cross
    // file systems, so a failure falls back to a real copy.
    if (::link(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(),
               QFile::encodeName(program).constData()) != 0)
        QFile::copy(QCoreApplication::applicationFilePath(), program);
    return program;
}

// Holds what one run left behind, read into memory because the temporary folder is gone once
// runCopy returns.
struct ChildRun
{
    QByteArray logFile;
    // Kept apart from the text, since an empty log and a missing log both give an empty byte
    // array.
    bool logFileExists = false;
    QByteArray standardError;
};

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data only
// fills the table for the slot it is named after. The two helpers stand outside the slots section
// so that they aren't run as tests.
class TestLogging : public QObject
{
    Q_OBJECT

private:
    ChildRun runCopy(const QByteArray &logConf, bool withLogConf, const QString &setting);
    static QList<QByteArray> messages(const QByteArray &fileText);

private slots:
    void initTestCase();
    void thresholdSources_data();
    void thresholdSources();
    void fileLayoutIsExact();
    void debuggerLayoutAndThreshold();
    void formatsMessages_data();
    void formatsMessages();
    void pointerTextPadsWithBlanks_data();
    void pointerTextPadsWithBlanks();
    void sourceLocationOverwritesEarlierOne_data();
    void sourceLocationOverwritesEarlierOne();
    void repeatedStatementWritesItsLocationAgain_data();
    void repeatedStatementWritesItsLocationAgain();
    void lookupWaitsForFirstConfiguration();
    void scopeEndsAfterItsObject();
    void logFileIsTheUsersAlone_data();
    void logFileIsTheUsersAlone();
};

// Runs once before the first test. The child roles in main apply the identity for themselves,
// because they never get here.
void TestLogging::initTestCase()
{
    Platform::ProgramIdentity::apply();
}

// Runs the fixed statements under one configuration. An empty logConf doesn't mean that there is
// no file: withLogConf decides that, as an empty log.conf and a missing one behave differently.
ChildRun TestLogging::runCopy(const QByteArray &logConf, bool withLogConf, const QString &setting)
{
    QTemporaryDir dir;
    const QString program = copyProgram(dir);
    if (withLogConf) {
        // The file object ends with this block, which flushes and closes log.conf before the child
        // can read it.
        QFile conf(dir.filePath(QStringLiteral("log.conf")));
        conf.open(QIODevice::WriteOnly);
        conf.write(logConf);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each run has a registry of its own so that a setting never leaks across cases.
    const QString registry = dir.filePath(QStringLiteral("registry"));
    env.insert(QStringLiteral("VLX_REGISTRY_ROOT"), registry);
    // The setting is written by a process of its own, with the same registry folder as the child.
    // It has to finish first, or the child might start without the setting.
    if (!setting.isEmpty()) {
        QProcess writer;
        writer.setProcessEnvironment(env);
        writer.start(program, {QStringLiteral("--write-threshold"), setting});
        writer.waitForFinished();
    }
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--log-child")});
    child.waitForFinished();
    ChildRun run;
    run.standardError = child.readAllStandardError();
    QFile log(program + QStringLiteral(".log"));
    run.logFileExists = log.exists();
    // If the program made no log, the open fails and logFile stays empty; logFileExists already
    // tells the two cases apart.
    if (log.open(QIODevice::ReadOnly))
        run.logFile = log.readAll();
    return run;
}

// The message part of every line of the file layout.
QList<QByteArray> TestLogging::messages(const QByteArray &fileText)
{
    QList<QByteArray> result;
    for (const QByteArray &line : fileText.split('\n')) {
        // The marker with its two blanks is five characters long, hence the 5 below: a line ending
        // in "() ##]  i-line" gives "i-line". Pieces without the marker, such as the empty one
        // after the last line break, are skipped.
        const int at = line.indexOf("##]  ");
        if (at >= 0)
            result << line.mid(at + 5);
    }
    return result;
}

// The texts in present and absent are whole messages, not parts of them, because the test looks
// them up in a list of messages.
void TestLogging::thresholdSources_data()
{
    QTest::addColumn<bool>("withLogConf");
    QTest::addColumn<QByteArray>("logConf");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("fileExpected");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    // These are the configuration's own messages at threshold DEBUG. The first is missing at INFO,
    // as the white space row shows, so it can't be part of every row.
    const QStringList allStart{"rootLogger level: ALL", "Global threshold: DEBUG",
                               "Logging initialized"};
    // With neither a file nor a setting there is no logging at all, not logging at some default
    // level.
    QTest::newRow("nothing") << false << QByteArray() << QString() << false << QStringList()
                             << QStringList();
    QTest::newRow("log.conf debug")
        << true << QByteArray("threshold = debug\n") << QString() << true
        << (allStart + QStringList{"d-line 7", "i-line"}) << QStringList{"t-line"};
    // Neither the key nor the value depends on case, and the last line needs no line break.
    QTest::newRow("log.conf mixed case trace")
        << true << QByteArray("THRESHOLD=Trace") << QString() << true
        << QStringList{"Global threshold: TRACE", "t-line"} << QStringList();
    // White space around the key, the equals sign and the value is skipped, line breaks included.
    QTest::newRow("log.conf white space")
        << true << QByteArray("  threshold   =\n\n info  ") << QString() << true
        << QStringList{"Global threshold: INFO", "Logging initialized", "i-line"}
        << QStringList{"rootLogger level: ALL", "d-line 7"};
    // A log.conf that can't be used still wins over the setting: logging stays off although the
    // setting alone would turn it on.
    QTest::newRow("log.conf two lines beats setting")
        << true << QByteArray("threshold=info\nthreshold=debug\n") << QStringLiteral("DEBUG")
        << false << QStringList() << QStringList();
    QTest::newRow("log.conf double equals")
        << true << QByteArray("threshold == debug") << QString() << false << QStringList()
        << QStringList();
    QTest::newRow("empty log.conf beats setting")
        << true << QByteArray() << QStringLiteral("DEBUG") << false << QStringList()
        << QStringList();
    // The message that tells the threshold is missing here because it lies below WARN itself.
    QTest::newRow("setting lower case warn")
        << false << QByteArray() << QStringLiteral("warn") << true
        << QStringList{"w-line a and %2", "v-line 1 and "}
        << QStringList{"i-line", "Global threshold: WARN"};
}

void TestLogging::thresholdSources()
{
    QFETCH(bool, withLogConf);
    QFETCH(QByteArray, logConf);
    QFETCH(QString, setting);
    QFETCH(bool, fileExpected);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    const ChildRun run = runCopy(logConf, withLogConf, setting);
    QCOMPARE(run.logFileExists, fileExpected);
    // Where no log file is expected, standard error has to be silent too: the marker is part of
    // both layouts, so its absence shows that neither output was active.
    if (!fileExpected) {
        QVERIFY2(!run.standardError.contains("##]"), run.standardError.constData());
        return;
    }
    const QList<QByteArray> logged = messages(run.logFile);
    for (const QString &text : present)
        QVERIFY2(logged.contains(text.toUtf8()), qPrintable(text));
    for (const QString &text : absent)
        QVERIFY2(!logged.contains(text.toUtf8()), qPrintable(text));
}

// Compares complete lines, apart from the time stamp and the thread id, which differ between runs.
void TestLogging::fileLayoutIsExact()
{
    const ChildRun run = runCopy("threshold=trace", true, QString());
    const QByteArray source = QByteArray(__FILE__);
    // Matches a stamp such as "2001-02-03 04:05:06.789 " and captures the rest of the line. Pieces
    // without a stamp are passed over by the loop.
    QRegularExpression stamp(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));
    QList<QByteArray> tails;
    for (const QByteArray &line : run.logFile.split('\n')) {
        const QRegularExpressionMatch match = stamp.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        // Drop the thread id, which differs per run.
        QString tailText = match.captured(1);
        // Replaces a bracketed field directly followed by another one: "INFO  [123][Child] ("
        // becomes "INFO  [T][Child] (".
        tailText.replace(QRegularExpression(QStringLiteral("\\[[^\\]]*\\]\\[")), QStringLiteral("[T]["));
        const QByteArray tail = tailText.toUtf8();
        // Drops the lines of the configuration, whose number and wording aren't the subject here.
        if (tail.contains("[T][Child]") || tail.contains("[T][ContextOwner]"))
            tails << tail;
    }
    // The test runs in a sandbox folder: a relative __FILE__ is not found from there.
    QFile self(QStringLiteral(VLX_SOURCE_DIR "/tests/core/tst_logging.cpp"));
    self.open(QIODevice::ReadOnly);
    const QList<QByteArray> sourceLines = self.readAll().split('\n');
    // Finds a statement's line number by searching this source file, so the expectations survive
    // lines being added or moved. The first line with both the text and "LOG" wins, which has two
    // consequences: each statement must stay on one line with its macro, and no earlier line,
    // comments included, may contain both.
    auto at = [&](const char *statement) {
        // The list counts from 0 and __LINE__ from 1, hence i + 1 below.
        for (int i = 0; i < sourceLines.size(); ++i)
            if (sourceLines[i].contains(statement) && sourceLines[i].contains("LOG"))
                return source + ':' + QByteArray::number(i + 1);
        return QByteArray();
    };
    // The fields are the level padded to five characters, thread, logger, source location, context
    // and message. Lines through childLogger have an empty context.
    const QList<QByteArray> expected{
        "TRACE [T][Child] (" + at("\"t-line\"") + ") () ##]  t-line",
        "DEBUG [T][Child] (" + at("\"d-line") + ") () ##]  d-line 7",
        "INFO  [T][Child] (" + at("\"i-line\"") + ") () ##]  i-line",
        "WARN  [T][Child] (" + at("\"w-line") + ") () ##]  w-line a and %2",
        "ERROR [T][Child] (page.js:) () ##]  v-line 1 and ",
        "INFO  [T][ContextOwner] (" + at("\"outer before\"") + ") (ctx) ##]  outer before",
        "INFO  [T][ContextOwner] (" + at("\"inner\"") + ") (ctx) ##]  inner",
        // The inner scope cleared the mark, so the next inner call pushes again.
        "INFO  [T][ContextOwner] (" + at("\"outer after\"") + ") (ctx) ##]  outer after",
        "INFO  [T][ContextOwner] (" + at("\"inner\"") + ") (ctx ctx) ##]  inner",
    };
    QCOMPARE(tails, expected);
}

void TestLogging::debuggerLayoutAndThreshold()
{
    const ChildRun run = runCopy("threshold=trace", true, QString());
    const QList<QByteArray> lines = run.standardError.split('\n');
    // This layout has the elapsed milliseconds padded to eight characters and neither source
    // location nor context. Only lines of the Child logger match.
    QRegularExpression layout(
        QStringLiteral("^\\(\\+[ \\d]{8}ms\\) (DEBUG|INFO |WARN |ERROR) \\[[^\\]]*\\]\\[Child\\] ##\\]  (.*)$"));
    QStringList childMessages;
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = layout.match(QString::fromUtf8(line));
        if (match.hasMatch())
            childMessages << match.captured(2);
    }
    // The debugger output keeps its own DEBUG threshold: no TRACE line.
    QCOMPARE(childMessages, (QStringList{"d-line 7", "i-line", "w-line a and %2", "v-line 1 and "}));
}

void TestLogging::formatsMessages_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QVariant>("arg1");
    QTest::addColumn<QVariant>("arg2");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one number") << "Game crashed/failed to start. Error code: %1" << QVariant(3)
                                << QVariant() << "Game crashed/failed to start. Error code: 3";
    QTest::newRow("invalid second keeps placeholder")
        << "%1 then %2" << QVariant("a") << QVariant() << "a then %2";
    // A skipped first argument doesn't reserve %1: the second argument goes to the lowest
    // placeholder that is left.
    QTest::newRow("invalid first fills lowest with second")
        << "%1 then %2" << QVariant() << QVariant("b") << "b then %2";
    // The arguments are put in one after the other. The first step gives "x%2 then %3", where %2
    // is now the lowest placeholder, so the second step gives "xy then %3".
    QTest::newRow("argument brings a placeholder")
        << "%1 then %3" << QVariant("x%2") << QVariant("y") << "xy then %3";
}

void TestLogging::formatsMessages()
{
    QFETCH(QString, message);
    QFETCH(QVariant, arg1);
    QFETCH(QVariant, arg2);
    QFETCH(QString, expected);
    QCOMPARE(Logging::formatMessage(message, arg1, arg2), expected);
}

void TestLogging::pointerTextPadsWithBlanks_data()
{
    QTest::addColumn<quintptr>("address");
    QTest::addColumn<QString>("expected");
    // The digits fill a field of at least four characters: 0 gets three blanks, abc gets one, and
    // longer addresses are written in full.
    QTest::newRow("null") << quintptr(0) << "0x   0";
    QTest::newRow("three digits") << quintptr(0xabc) << "0x abc";
    QTest::newRow("long") << quintptr(0x7f12abcd) << "0x7f12abcd";
}

void TestLogging::pointerTextPadsWithBlanks()
{
    QFETCH(quintptr, address);
    QFETCH(QString, expected);
    QCOMPARE(Logging::pointerText(reinterpret_cast<const void *>(address)), expected);
}

void TestLogging::sourceLocationOverwritesEarlierOne_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("lineText");
    QTest::newRow("plain") << QByteArray("/src/a.cpp") << 42 << QByteArray("42");
    // The name has a character of two bytes, so its length in bytes and in characters differs. The
    // dot ends the second escape; a hex digit in its place would be read as part of it.
    QTest::newRow("non-ASCII name") << QByteArray("/src/\xC3\xA4.cpp") << 7 << QByteArray("7");
    QTest::newRow("no line") << QByteArray("b.cpp") << -1 << QByteArray();
}

void TestLogging::sourceLocationOverwritesEarlierOne()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, lineText);
    // Both earlier values are longer than those of any row, so a leftover tail would show in the
    // comparison.
    Logging::putSourceLocation("/earlier/file.cpp", 123456);
    Logging::putSourceLocation(file.constData(), line);
    QCOMPARE(QByteArray::fromStdString(log4cxx::MDC::get("__FILE__")), file);
    QCOMPARE(QByteArray::fromStdString(log4cxx::MDC::get("__LINE__")), lineText);
}

// Each row changes something different, so that a shortcut which compares only the line or only
// the file would be caught. The last row passes an equal text at another address.
void TestLogging::repeatedStatementWritesItsLocationAgain_data()
{
    QTest::addColumn<QByteArray>("otherFile");
    QTest::addColumn<bool>("sameLine");
    QTest::newRow("other file and line") << QByteArray("/src/other.cpp") << false;
    QTest::newRow("other file, same line") << QByteArray("/src/other.cpp") << true;
    QTest::newRow("same file text, other line") << QByteArray(__FILE__) << false;
}

// Between two runs of one statement (below the threshold) something else
// writes a location; the second run must put its own back.
void TestLogging::repeatedStatementWritesItsLocationAgain()
{
    QFETCH(QByteArray, otherFile);
    QFETCH(bool, sameLine);
    // The first use configures logging, whose own statements write locations.
    childLogger.logger();
    // The first pass shows that the statement writes its location, the second that it does so
    // again after the foreign one at the end of the loop.
    for (int run = 0; run < 2; ++run) {
        // The constant has to share the line with the macro, or __LINE__ would name a different
        // one.
        LOGN_TRACE(childLogger, "repeated %1", run); const int statementLine = __LINE__;
        QCOMPARE(QByteArray::fromStdString(log4cxx::MDC::get("__FILE__")), QByteArray(__FILE__));
        QCOMPARE(QByteArray::fromStdString(log4cxx::MDC::get("__LINE__")),
                 QByteArray::number(statementLine));
        Logging::putSourceLocation(otherFile.constData(), sameLine ? statementLine : 1);
    }
}

// Stretches the first configuration with a FIFO: start the child, wait until it opens log.conf,
// let its main thread log, and only then supply the contents. The record must come out in the end,
// which it does only if the lookup waited.
void TestLogging::lookupWaitsForFirstConfiguration()
{
    QTemporaryDir dir;
    const QString program = copyProgram(dir);
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("log.conf")));
    // The FIFO has to exist before the child starts, or the child would find no log.conf.
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VLX_REGISTRY_ROOT"), dir.filePath(QStringLiteral("registry")));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--race-child")});
    QVERIFY(child.waitForStarted());
    // A failed check returns from the function at once, and the child may still be blocked on the
    // FIFO then. The guard ends it on every way out.
    const auto end = qScopeGuard([&child] {
        child.kill();
        child.waitForFinished();
    });

    // The configuration has begun once log.conf has a reader.
    int writer = -1;
    QElapsedTimer clock;
    clock.start();
    // Opening a FIFO for writing with O_NONBLOCK fails as long as nobody reads it, so success
    // proves that the child has reached log.conf. A blocking open would hang if the child never
    // got there.
    while ((writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK)) < 0 && clock.elapsed() < 30000)
        QTest::qWait(10);
    QVERIFY(writer >= 0);
    child.write("go\n");
    // A lookup that returned before the configuration was complete would log
    // now and lose its record; one that waits logs nothing yet.
    child.waitForReadyRead(2000);
    // Writing and then closing the write end gives the reader its end of file, which lets the
    // configuration finish.
    const QByteArray conf("threshold = debug\n");
    QCOMPARE(::write(writer, conf.constData(), conf.size()), qint64(conf.size()));
    ::close(writer);
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput(), QByteArray("logged\n"));
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(errors.contains("[Child] ##]  race-line"), errors.constData());
}

// A handler may delete the object inside one of its scopes: the scope's end
// writes nothing into the object's memory, which the next allocation owns.
void TestLogging::scopeEndsAfterItsObject()
{
    // The test owns this memory, so it can still inspect the bytes after the object in it is gone.
    alignas(ContextOwner) unsigned char storage[sizeof(ContextOwner)];
    constexpr unsigned char kReused = 0xA5;
    auto *owner = new (storage) ContextOwner;
    owner->m_logContext.setName(QStringLiteral("gone"));
    {
        // The scope ends at the closing brace, after the object has been destroyed and its memory
        // filled again.
        Logging::ObjectNDC ndc(owner->m_logContext);
        owner->~ContextOwner();
        std::memset(storage, kReused, sizeof storage);
    }
    QVERIFY(std::all_of(std::begin(storage), std::end(storage), [](unsigned char byte) { return byte == kReused; }));
}

void TestLogging::logFileIsTheUsersAlone_data()
{
    // The second column tells whether the program is expected to log to the file at all.
    QTest::addColumn<QString>("before"); // "default ACL" on the folder, "ACL entry" on an earlier log, "link"
    QTest::addColumn<bool>("logged");
    QTest::newRow("made under a default ACL for another user") << "default ACL" << true;
    QTest::newRow("an earlier log with another user's ACL entry") << "ACL entry" << true;
    // Lines of this user's would land in the file the link names.
    QTest::newRow("a link in its place") << "link" << false;
}

// The log tells what the user does and when: no one else may read it, and a
// folder's default ACL does not open it to others.
void TestLogging::logFileIsTheUsersAlone()
{
    QFETCH(QString, before);
    QFETCH(bool, logged);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = copyProgram(dir);
    const QString logPath = program + QStringLiteral(".log");
    const QString victim = dir.filePath(QStringLiteral("victim"));
    QFile conf(dir.filePath(QStringLiteral("log.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly) && conf.write("threshold=info") > 0);
    conf.close();
    // Stays empty for the link case, which needs no ACL.
    QStringList acl;
    // The option -d sets entries that new files in the folder inherit, so the log is affected at
    // the moment it is made. In the next case the entry sits on the log itself.
    if (before == QLatin1String("default ACL")) {
        acl = QStringList{QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:65534:rwx"), dir.path()};
    } else if (before == QLatin1String("ACL entry")) {
        QFile earlier(logPath);
        QVERIFY(earlier.open(QIODevice::WriteOnly) && earlier.write("earlier\n") > 0);
        earlier.close();
        acl = QStringList{QStringLiteral("-m"), QStringLiteral("u:65534:rw"), logPath};
    } else {
        // The link points to a file with known contents, so that any line written through it would
        // show.
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("untouched\n") > 0);
        file.close();
        QVERIFY(QFile::link(victim, logPath));
    }
    if (!acl.isEmpty())
        VLX_SET_ACL(acl);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VLX_REGISTRY_ROOT"), dir.filePath(QStringLiteral("registry")));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--log-child")});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);

    const QByteArray name = QFile::encodeName(logPath);
    // lstat looks at the link itself; stat would follow it and report a regular file.
    struct stat info {};
    QCOMPARE(::lstat(name.constData(), &info), 0);
    if (!logged) {
        QVERIFY(S_ISLNK(info.st_mode));
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("untouched\n"));
        QVERIFY(child.readAllStandardError().contains("Not logging to " + name));
        return;
    }
    QVERIFY(S_ISREG(info.st_mode));
    // The mask also covers the set-user, set-group and sticky bits, so none of these may be set
    // either.
    QCOMPARE(int(info.st_mode & 07777), 0600);
    char value[256];
    // ENODATA means that the file has no access ACL beyond its mode bits. Any other error, such as
    // a file system without ACLs, fails the check.
    QCOMPARE(::getxattr(name.constData(), "system.posix_acl_access", value, sizeof value), ssize_t(-1));
    QCOMPARE(errno, ENODATA);
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(messages(file.readAll()).contains("i-line"));
}

// The child roles are tried first and need their exact number of arguments; everything else goes
// to Qt Test, so its usual options still work.
int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--write-threshold") == 0) {
        QCoreApplication app(argc, argv);
        Platform::ProgramIdentity::apply();
        // A QSettings made this way takes its place from the application's names, so the identity
        // is applied first, as in the log child. Its destructor writes the value out before the
        // process ends.
        QSettings().setValue(QStringLiteral("MainApp/LogThreshold"), QString::fromUtf8(argv[2]));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--log-child") == 0) {
        QCoreApplication app(argc, argv);
        Platform::ProgramIdentity::apply();
        return runChild();
    }
    if (argc == 2 && std::strcmp(argv[1], "--race-child") == 0) {
        QCoreApplication app(argc, argv);
        Platform::ProgramIdentity::apply();
        return runRaceChild();
    }
    QCoreApplication app(argc, argv);
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
