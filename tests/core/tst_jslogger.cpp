/*
 * Runs script lines in a page that has a JSLogger exposed as Logging, and checks the log records
 * that come out. A script string goes through run() into the page, the logger turns the call into
 * a log4cxx record, and the capture hands back its level, logger, message, file, line and context.
 * The page and the capture are built once in initTestCase and shared by the tests, so init empties
 * the capture before each run. One more test reads the meta-object, which is what the script side
 * depends on.
 */
#include "support/logs/LogCapture.h"
#include "support/desktop/ScriptPage.h"
#include "core/JSLogger.h"
#include "platform/ProgramIdentity.h"
#include "utils/NDC.h"

#include <QtTest>

#include <log4cxx/level.h>
#include <log4cxx/mdc.h>

#include <memory>

class TestJSLogger : public QObject
{
    Q_OBJECT

private:
    // Not reset in cleanupTestCase. It goes with the test object's members, which is before the
    // QObject base deletes its children, so the page is gone before the logger it exposes.
    std::unique_ptr<TestSupport::ScriptPage> m_page;
    std::unique_ptr<LogCapture> m_capture;

    // The tests ignore the returned value, because the effect of a logging call is read from the
    // capture.
    QVariant run(const QString &script) { return m_page->evaluate(script); }

private slots:
    void initTestCase();
    // QtTest calls init before each data row too, not just once per test function. Without the
    // clearing, the second row would find two records and fail the size check.
    void init() { m_capture->clear(); }
    void cleanupTestCase();
    void scriptCallsBecomeRecords_data();
    void scriptCallsBecomeRecords();
    void traceIsDroppedBelowThreshold();
    void contextStackIsSharedWithTheClient();
    void methodsKeepTheirSignatures();
};

void TestJSLogger::initTestCase()
{
    Platform::ProgramIdentity::apply();
    m_capture = std::make_unique<LogCapture>();
    m_page = std::make_unique<TestSupport::ScriptPage>();
    // Scripts reach the logger under exactly this name, so it has to match the "Logging." prefix
    // in the script strings.
    m_page->expose(QStringLiteral("Logging"), new Logging::JSLogger(this));
}

void TestJSLogger::cleanupTestCase()
{
    m_capture.reset();
}

void TestJSLogger::scriptCallsBecomeRecords_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("logger");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("line");

    // Every overload once, with arguments and a file wherever it takes them.
    QTest::newRow("trace full") << "Logging.trace('t %1', ['a'], 't.js', 5)" << "TRACE" << "JavaScript"
                                << "t a" << "t.js" << "5";
    QTest::newRow("trace with file") << "Logging.trace('t %1', ['b'], 't.js')" << "TRACE" << "JavaScript"
                                     << "t b" << "t.js" << "";
    QTest::newRow("trace with arguments") << "Logging.trace('t %1', ['c'])" << "TRACE" << "JavaScript"
                                          << "t c" << "" << "";
    QTest::newRow("trace short") << "Logging.trace('hello')" << "TRACE" << "JavaScript" << "hello"
                                 << "" << "";
    QTest::newRow("trace custom full") << "Logging.trace_custom('net', 'm %1', ['d'], 'n.js', 6)" << "TRACE"
                                       << "JavaScript.net" << "m d" << "n.js" << "6";
    QTest::newRow("trace custom") << "Logging.trace_custom('net', 'm %1', ['e'], 'n.js')" << "TRACE"
                                  << "JavaScript.net" << "m e" << "n.js" << "";
    QTest::newRow("trace custom with arguments") << "Logging.trace_custom('net', 'm %1', ['f'])" << "TRACE"
                                                 << "JavaScript.net" << "m f" << "" << "";
    // An empty custom name falls back to the plain logger, without a trailing dot as in
    // "JavaScript.".
    QTest::newRow("trace custom empty name") << "Logging.trace_custom('', 'm')" << "TRACE"
                                             << "JavaScript" << "m" << "" << "";
    // Script numbers are accepted as arguments and become text: 3 and 4 fill %1 and %2, giving "a
    // 3 b 4".
    QTest::newRow("log full") << "Logging.log('INFO', 'a %1 b %2', [3, 4], 'page.js', 17)"
                              << "INFO" << "JavaScript" << "a 3 b 4" << "page.js" << "17";
    QTest::newRow("log with file") << "Logging.log('INFO', 'l %1', ['g'], 'l.js')" << "INFO" << "JavaScript"
                                   << "l g" << "l.js" << "";
    // A null argument still uses up its placeholder: %1 becomes empty text, which leaves two
    // spaces after x. There is no second argument, so %2 stays in the message as written.
    QTest::newRow("log missing arg fills empty")
        << "Logging.log('WARN', 'x %1 y %2', [null])" << "WARN" << "JavaScript" << "x  y %2" << ""
        << "";
    QTest::newRow("log short") << "Logging.log('ERROR', 'plain')" << "ERROR" << "JavaScript" << "plain" << ""
                               << "";
    // The custom form takes the logger name first and the level second. Both are strings, so
    // swapping them would still be a valid call.
    QTest::newRow("log custom") << "Logging.log_custom('ui', 'ERROR', 'e %1', ['z'], 'u.js', 2)"
                                << "ERROR" << "JavaScript.ui" << "e z" << "u.js" << "2";
    QTest::newRow("log custom with file") << "Logging.log_custom('ui', 'WARN', 'c %1', ['h'], 'c.js')"
                                          << "WARN" << "JavaScript.ui" << "c h" << "c.js" << "";
    QTest::newRow("log custom with arguments") << "Logging.log_custom('ui', 'DEBUG', 'c %1', ['i'])"
                                               << "DEBUG" << "JavaScript.ui" << "c i" << "" << "";
    QTest::newRow("log custom short") << "Logging.log_custom('ui', 'INFO', 'c')" << "INFO" << "JavaScript.ui"
                                      << "c" << "" << "";
}

void TestJSLogger::scriptCallsBecomeRecords()
{
    QFETCH(QString, script);
    QFETCH(QString, level);
    QFETCH(QString, logger);
    QFETCH(QString, message);
    QFETCH(QString, file);
    QFETCH(QString, line);

    run(script);
    const QList<LogCapture::Line> records = m_capture->lines();
    // A failed QCOMPARE returns from the function, so this also guards the records[0] accesses
    // below. It catches a call that logs twice as well.
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].level, level);
    QCOMPARE(records[0].logger, logger);
    QCOMPARE(records[0].message, message);
    QCOMPARE(records[0].file, file);
    QCOMPARE(records[0].line, line);
}

void TestJSLogger::traceIsDroppedBelowThreshold()
{
    // A second capture with its threshold at DEBUG. TRACE ranks below DEBUG in log4cxx, so "quiet"
    // must be missing while "loud" arrives.
    LogCapture atDebug(log4cxx::Level::getDebug());
    run(QStringLiteral("Logging.trace('quiet'); Logging.log('DEBUG', 'loud')"));
    QCOMPARE(atDebug.messages(), QStringList{QStringLiteral("loud")});
    // Level names are case-sensitive; an unknown one logs nothing, yet its
    // location stays in the context for whatever the thread logs next.
    run(QStringLiteral("Logging.log('info', 'lower', [], 'a.js', 3);"
                       "Logging.log('VERBOSE', 'unknown', [], 'b.js', 9)"));
    // The same list as before: neither "lower" nor "unknown" was added by the second script.
    QCOMPARE(atDebug.messages(), QStringList{QStringLiteral("loud")});
    // The values are those of the last call, not a.js and 3 from the one before it. MDC is kept
    // per thread, so this reading also relies on script calls reaching the logger on the test's
    // own thread.
    QCOMPARE(QString::fromStdString(log4cxx::MDC::get("__FILE__")), QStringLiteral("b.js"));
    QCOMPARE(QString::fromStdString(log4cxx::MDC::get("__LINE__")), QStringLiteral("9"));
}

// Follows one context stack used from both sides. The page pushes "page", the scope adds "client",
// and the page's pop removes "client", so the second record shows "page" again. By the third
// record the scope has closed and the page has popped once more, and the context must be empty.
void TestJSLogger::contextStackIsSharedWithTheClient()
{
    run(QStringLiteral("Logging.pushContext('page'); Logging.trace('inside')"));
    {
        Logging::NDC scope(QStringLiteral("client"));
        // The page pops whatever is on top, here the client's own entry.
        run(QStringLiteral("Logging.popContext(); Logging.trace('after pop')"));
    }
    run(QStringLiteral("Logging.popContext(); Logging.trace('outside')"));
    const QList<LogCapture::Line> records = m_capture->lines();
    QCOMPARE(records.size(), 3);
    QCOMPARE(records[0].context, QStringLiteral("page"));
    QCOMPARE(records[1].context, QStringLiteral("page"));
    QCOMPARE(records[2].context, QString());
}

void TestJSLogger::methodsKeepTheirSignatures()
{
    // Counting from methodOffset leaves out the methods inherited from QObject.
    const QMetaObject &meta = Logging::JSLogger::staticMetaObject;
    QStringList signatures;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        signatures << QString::fromLatin1(meta.method(i).methodSignature());
    // Signatures are in Qt's normalized form, without spaces or parameter names. The lists are
    // compared in order, so adding, removing, renaming or moving a method fails here, as does
    // changing a parameter type such as long.
    const QStringList expected{
        "trace(QString,QVariantList,QString,long)", "trace(QString,QVariantList,QString)",
        "trace(QString,QVariantList)", "trace(QString)",
        "trace_custom(QString,QString,QVariantList,QString,long)",
        "trace_custom(QString,QString,QVariantList,QString)",
        "trace_custom(QString,QString,QVariantList)", "trace_custom(QString,QString)",
        "log(QString,QString,QVariantList,QString,long)", "log(QString,QString,QVariantList,QString)",
        "log(QString,QString,QVariantList)", "log(QString,QString)",
        "log_custom(QString,QString,QString,QVariantList,QString,long)",
        "log_custom(QString,QString,QString,QVariantList,QString)",
        "log_custom(QString,QString,QString,QVariantList)", "log_custom(QString,QString,QString)",
        "pushContext(QString)", "popContext()"};
    QCOMPARE(signatures, expected);
}

// QTEST_MAIN supplies main() with an application object. The moc file has to be included below
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestJSLogger)
#include "tst_jslogger.moc"
