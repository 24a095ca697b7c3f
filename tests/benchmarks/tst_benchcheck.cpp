/*
 * Runs a set of checks on a BenchCheck and compares what report() prints and returns with what the
 * row expects. Each row carries its checks as a function, so one test body serves figures, order
 * and free conditions alike. The expected text decides the rest: when it is empty the check must
 * be valid and the exit code 0, otherwise invalid and 1.
 */
#include "../../benchmarks/BenchCheck.h"

#include <QtTest>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

// The check a benchmark makes before it prints a ratio: a figure that is
// negative, missing or impossible, or a failed output check, is reported as
// "INVALID: <why>" with a non-zero exit, and nothing else is.
class TestBenchCheck : public QObject
{
    Q_OBJECT

private slots:
    void reportsFaults_data();
    void reportsFaults();
};

using Checks = std::function<void(BenchCheck &)>;
// Lets QtTest carry the std::function in a QVariant, which addColumn() and QFETCH need.
Q_DECLARE_METATYPE(Checks)

void TestBenchCheck::reportsFaults_data()
{
    QTest::addColumn<Checks>("checks");
    QTest::addColumn<QByteArray>("printed");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sits on the edges that still pass: 0 is not negative, and 30 does not lie after 30.
    QTest::newRow("sound figures") << Checks([](BenchCheck &check) {
        check.positive("floor", 812);
        check.notNegative("extra bytes", 0);
        check.present("main's entry", true);
        check.notAfter("main", 30, "load", 30);
        check.require(true, "same records");
    }) << QByteArray();
    QTest::newRow("negative time, from clocks that disagree")
        << Checks([](BenchCheck &check) { check.positive("floor", -1520); })
        << QByteArray("INVALID: floor is -1520, not a positive number\n");
    QTest::newRow("zero time") << Checks([](BenchCheck &check) { check.positive("floor", 0); })
                               << QByteArray("INVALID: floor is 0, not a positive number\n");
    // NaN compares false with every number, so a plain test for a value <= 0 would let it through.
    // Both faults are expected, a line for each, in the order checked.
    QTest::newRow("not a number") << Checks([nan](BenchCheck &check) {
        check.positive("ratio", nan);
        check.notNegative("bytes", nan);
    }) << QByteArray("INVALID: ratio is nan, not a positive number\nINVALID: bytes is nan, not zero or more\n");
    QTest::newRow("infinite") << Checks([](BenchCheck &check) { check.positive("ratio", HUGE_VAL); })
                              << QByteArray("INVALID: ratio is inf, not a positive number\n");
    QTest::newRow("negative count") << Checks([](BenchCheck &check) { check.notNegative("extra bytes", -3); })
                                    << QByteArray("INVALID: extra bytes is -3, not zero or more\n");
    QTest::newRow("missing figure") << Checks([](BenchCheck &check) { check.present("main's entry", false); })
                                    << QByteArray("INVALID: main's entry is missing\n");
    QTest::newRow("out of order") << Checks([](BenchCheck &check) { check.notAfter("load", 40, "seen", 39); })
                                  << QByteArray("INVALID: load (40) lies after seen (39)\n");
    // The figure that passes first leaves no trace in the text.
    QTest::newRow("output differs") << Checks([](BenchCheck &check) {
        check.positive("ours", 20);
        check.require(false, "the records differ");
    }) << QByteArray("INVALID: the records differ\n");
}

void TestBenchCheck::reportsFaults()
{
    QFETCH(Checks, checks);
    QFETCH(QByteArray, printed);
    BenchCheck check;
    checks(check);
    std::FILE *out = std::tmpfile();
    QVERIFY(out);
    const int exitCode = check.report(out);
    // A stream that was just written must be repositioned before it is read.
    std::rewind(out);
    QByteArray text(4096, '\0');
    // Cut to the bytes read, so the unused zeros stay out of the comparison.
    text.resize(int(std::fread(text.data(), 1, std::size_t(text.size()), out)));
    std::fclose(out);
    QCOMPARE(text, printed);
    QCOMPARE(check.valid(), printed.isEmpty());
    QCOMPARE(exitCode, printed.isEmpty() ? 0 : 1);
}

QTEST_APPLESS_MAIN(TestBenchCheck)
#include "tst_benchcheck.moc"
