/*
 * Checks when SpeedReporter writes its lines and which numbers they hold, how reporters are found
 * by name, and the elapsed clock beneath. init() puts a fake clock in place before every test and
 * row, and cleanup() takes it out again. The timing rows set the clock, report a byte count and
 * compare all the captured output at the end.
 */
#include "ElapsedClock.h"
#include "SpeedReporter.h"
#include "support/processes/ReportCapture.h"

#include <QtTest>

#include <chrono>
#include <cstdint>

namespace {

// One report: the clock's reading and the byte count told.
struct Step
{
    // In microseconds, as the clock source returns it.
    qint64 at;
    // The running count so far, not the bytes since the step before.
    quint64 bytes;
};

// The fake clock's reading; timing() sets it before each report.
std::int64_t g_now = 0;

// A separate reading of the system clock, used to put bounds around elapsedMicroseconds().
qint64 systemMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Declaring Step is enough for the QVector<Step> column too, as Qt derives the container's
// metatype from its element.
Q_DECLARE_METATYPE(Step)

class TestSpeedReporter final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void timing_data();
    void timing();
    void registry();
    void elapsedClock();
};

void TestSpeedReporter::init()
{
    g_now = 0;
    setElapsedClockSourceForTest([] { return g_now; });
}

// Runs after a failed test as well, so a source that refers to a local variable of elapsedClock()
// does not stay in place.
void TestSpeedReporter::cleanup()
{
    setElapsedClockSourceForTest({});
}

void TestSpeedReporter::timing_data()
{
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QVector<Step>>("steps");
    QTest::addColumn<QByteArray>("lines");

    const QByteArray none;
    // The first call only sets the baseline, whatever its time and count.
    QTest::newRow("first call") << quint64(0) << QVector<Step>{{5000000, 1000}} << none;
    QTest::newRow("count stays 0")
        << quint64(0) << QVector<Step>{{0, 0}, {2000000, 0}, {4000000, 0}} << none;
    QTest::newRow("1,999,999 us after the baseline")
        << quint64(0) << QVector<Step>{{0, 100}, {1999999, 300}} << none;
    QTest::newRow("2,000,000 us after the baseline, no total")
        << quint64(0) << QVector<Step>{{0, 100}, {2000000, 300}}
        << QByteArray("##speed Download 100 bps main^^\n");
    // (300 - 100) / 2 s = 100. Had the early call moved the baseline, the last step would come 1
    // us after it and write nothing.
    QTest::newRow("an early call keeps the baseline")
        << quint64(0) << QVector<Step>{{0, 100}, {1999999, 150}, {2000000, 300}}
        << QByteArray("##speed Download 100 bps main^^\n");
    // A new baseline is taken when a line is written, at 2 s with 300 bytes. The call at 3 s is
    // ignored, so 4 s gives (700 - 300) / 2 = 200.
    QTest::newRow("lines start the next interval")
        << quint64(0) << QVector<Step>{{0, 100}, {2000000, 300}, {3000000, 400}, {4000000, 700}}
        << QByteArray("##speed Download 100 bps main^^\n##speed Download 200 bps main^^\n");
    // First (5,000,000 - 1,000) / 2 = 2,499,500. The 0 then drops the baseline and 10 bytes at 6 s
    // set a new one; 7.999999 s is too early, and 8 s gives (20 - 10) / 2 = 5.
    QTest::newRow("count falls to 0, then grows")
        << quint64(0)
        << QVector<Step>{{0, 1000}, {2000000, 5000000}, {2500000, 0}, {5000000, 0},
                         {6000000, 10}, {7999999, 20}, {8000000, 20}}
        << QByteArray("##speed Download 2.4995e+06 bps main^^\n##speed Download 5 bps main^^\n");
    // A clock that runs backwards moves the baseline to that call: from 200 bytes at 4 s to 300 at
    // 6 s makes 50.
    QTest::newRow("clock set back")
        << quint64(0) << QVector<Step>{{5000000, 100}, {4000000, 200}, {6000000, 300}}
        << QByteArray("##speed Download 50 bps main^^\n");
    QTest::newRow("with a total")
        << quint64(200000000) << QVector<Step>{{0, 17000000}, {2000000, 20000000}}
        << QByteArray("##speed Download 1.5e+06 bps main^^\n##remainung Download 120 main^^\n"
                      "##bytes Download 20000000 200000000 main^^\n");
    // The bytes left would be negative, so only the speed is written.
    QTest::newRow("count above the total")
        << quint64(1000) << QVector<Step>{{0, 500}, {2000000, 1500}}
        << QByteArray("##speed Download 500 bps main^^\n");
    QTest::newRow("count equal to the total")
        << quint64(1000) << QVector<Step>{{0, 500}, {2000000, 1000}}
        << QByteArray("##speed Download 250 bps main^^\n##remainung Download 0 main^^\n"
                      "##bytes Download 1000 1000 main^^\n");
    // 500 bytes left at speed 0 give an infinite time.
    QTest::newRow("no byte in the interval")
        << quint64(1000) << QVector<Step>{{0, 500}, {2000000, 500}}
        << QByteArray("##speed Download 0 bps main^^\n##remainung Download inf main^^\n"
                      "##bytes Download 500 1000 main^^\n");
    // Nothing left at speed 0 must give 0, where a plain 0 / 0 would give no number.
    QTest::newRow("no byte in the interval, none left")
        << quint64(500) << QVector<Step>{{0, 500}, {2000000, 500}}
        << QByteArray("##speed Download 0 bps main^^\n##remainung Download 0 main^^\n"
                      "##bytes Download 500 500 main^^\n");
}

void TestSpeedReporter::timing()
{
    QFETCH(quint64, total);
    QFETCH(QVector<Step>, steps);
    QFETCH(QByteArray, lines);

    ReportCapture capture;
    QVERIFY(capture.isValid());
    SpeedReporter reporter = SpeedReporter::forJob();
    // A total of 0 stands for unknown: those rows expect speed lines only.
    reporter.setTotal(total);
    for (const Step &step : steps) {
        g_now = step.at;
        reporter.report(step.bytes);
    }
    QCOMPARE(capture.text(), lines);
}

void TestSpeedReporter::registry()
{
    QVERIFY(!SpeedReporter::find("main"));
    {
        const SpeedReporter job = SpeedReporter::forJob();
        const SpeedReporter file = SpeedReporter::forFetcher("data1.pak");
        // Comparing addresses shows that the entry refers to this very object and not to a
        // temporary from the factory function.
        QVERIFY(SpeedReporter::find("main") == &job);
        QVERIFY(SpeedReporter::find("data1.pak") == &file);
        {
            // Owners never let this happen; the first keeps the name.
            const SpeedReporter second("Download", "main", "bps");
            QVERIFY(SpeedReporter::find("main") == &job);
        }
        // The second reporter is gone by now; its end must not remove an entry that belongs to the
        // first.
        QVERIFY(SpeedReporter::find("main") == &job);
    }
    // Destruction frees the names, so find() never returns a reporter that no longer exists.
    QVERIFY(!SpeedReporter::find("main"));
    QVERIFY(!SpeedReporter::find("data1.pak"));
}

void TestSpeedReporter::elapsedClock()
{
    std::int64_t utc = 1700000000000000;
    setElapsedClockSourceForTest([&utc] { return utc; });
    // The first reading after a source is set becomes zero, however large the source's own value
    // is.
    QCOMPARE(elapsedMicroseconds(), qint64(0));
    utc += 2500000;
    QCOMPARE(elapsedMicroseconds(), qint64(2500000));
    // The system time set back.
    utc -= 3000000;
    // 2,500,000 - 3,000,000 = -500,000: the clock passes a step back on as a negative time and
    // does not hold it at 0.
    QCOMPARE(elapsedMicroseconds(), qint64(-500000));

    // On the system clock: microseconds since the first reading.
    setElapsedClockSourceForTest({});
    // The zero point lies between startBefore and startAfter, and the later reading between
    // nowBefore and nowAfter. The differences of these bounds limit both results without assuming
    // how fast the machine is.
    const qint64 startBefore = systemMicroseconds();
    const qint64 first = elapsedMicroseconds();
    const qint64 startAfter = systemMicroseconds();
    QTest::qWait(20);
    const qint64 nowBefore = systemMicroseconds();
    const qint64 later = elapsedMicroseconds();
    const qint64 nowAfter = systemMicroseconds();
    QVERIFY(first >= 0 && first <= startAfter - startBefore);
    QVERIFY(later >= nowBefore - startAfter && later <= nowAfter - startBefore);
}

QTEST_GUILESS_MAIN(TestSpeedReporter)
#include "tst_speedreporter.moc"
