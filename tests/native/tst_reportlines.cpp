/*
 * Checks the progress lines, each of the form "##type value^^", while the process runs under a
 * locale with a decimal comma. One test drives a writer program through a pipe and feeds its lines
 * to the client's ReportReader, which must recover the same numbers. The others call ReportLines
 * in this process and compare the captured bytes. initTestCase() applies the locale first, and the
 * writer gets it through its environment.
 */
#include "ReportLines.h"
#include "process/ReportReader.h"
#include "support/base/TestPrograms.h"
#include "support/locale/CommaLocale.h"
#include "support/processes/LineProcess.h"
#include "support/processes/ReportCapture.h"

#include <QtTest>

#include <clocale>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace {

// One command of the writer program and the lines it must write, each with
// the values of its number fields in order.
struct Line
{
    // The whole line without its line feed.
    QByteArray text;
    // Integers are kept as doubles too; the byte counts used here are small enough to be exact.
    QVector<double> numbers;
};

struct Example
{
    // Sent to the writer as one line; the lines below are expected in exactly this order.
    QByteArray command;
    QVector<Line> lines;
};

// The fields of each type as the client reads them: 'r' real, 'i' integer,
// 't' text.
const std::map<std::string, std::string> kFieldForms = {
    {"total_progress", "r"}, {"entry_progress", "ir"}, {"speed", "trtt"},
    {"remainung", "trt"},    {"bytes", "tiit"},
};

// Splits at every single space, so a doubled space gives an empty field and a wrong count. Texts
// in the examples must therefore hold no space.
QByteArrayList fields(const std::string &value)
{
    return QByteArray::fromStdString(value).split(' ');
}

} // namespace

class TestReportLines final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void examplesThroughAPipe();
    void reals_data();
    void reals();
    void integers_data();
    void integers();

private:
    // Kept for the whole run, because examplesThroughAPipe() still needs its environment after
    // initTestCase() has applied it.
    CommaLocale m_locale;
};

void TestReportLines::initTestCase()
{
    // A skip in initTestCase() skips all the tests of the class.
    if (!m_locale.apply())
        QSKIP("no locale with a decimal comma can be built here");
    // Makes sure that the C library really uses the comma; with a point, the tests would pass
    // without showing anything about the locale.
    QCOMPARE(QByteArray(std::localeconv()->decimal_point), QByteArray(","));
}

// The writer runs under a locale with a decimal comma, taken by Qt at its
// start; the client's reader reads every line back.
void TestReportLines::examplesThroughAPipe()
{
    // In the last example the count grows from 1 to 196,609 in two seconds: 196,608 / 2 = 98,304
    // per second. It has no total, so only the speed line follows.
    const QVector<Example> examples = {
        {"total_progress 0.25", {{"##total_progress 0.25^^", {0.25}}}},
        {"entry_progress 3 0.5", {{"##entry_progress 3 0.5^^", {3, 0.5}}}},
        {"entry_progress 0 1", {{"##entry_progress 0 1^^", {0, 1}}}},
        // 3,000,000 bytes in two seconds, 180,000,000 still to come.
        {"job 200000000 17000000 20000000 2000000",
         {{"##speed Download 1.5e+06 bps main^^", {1.5e6}},
          {"##remainung Download 120 main^^", {120}},
          {"##bytes Download 20000000 200000000 main^^", {20000000, 200000000}}}},
        {"fetcher data1.pak 1 196609 2000000", {{"##speed download 98304 bps data1.pak^^", {98304}}}},
    };

    LineProcess writer;
    // Must come before start(), since a child receives its environment when it is launched.
    writer.setEnvironment(m_locale.environment());
    QVERIFY(writer.start(TestSupport::TestPrograms::path(QStringLiteral("native_reportlines")), {}));
    // The child names its own decimal separator, which proves that the comma is in force there
    // before any number is compared.
    QVERIFY(writer.send("locale", ","));

    ReportReader reader;
    for (const Example &example : examples) {
        // The writer waits for its next command after each one: a line that
        // was not flushed never arrives.
        for (int i = 0; i < example.lines.size(); ++i) {
            const QByteArray &expected = example.lines[i].text;
            if (i == 0)
                QVERIFY2(writer.send(example.command, expected), example.command.constData());
            else
                QCOMPARE(writer.readLine(), expected);
            // The expected text has no line feed, so it is put back before the reader gets the
            // line.
            const QByteArray piece = expected + '\n';
            reader.append(piece.constData(), static_cast<std::size_t>(piece.size()));
        }
        for (const Line &line : example.lines) {
            ReportReader::Report report;
            QVERIFY(reader.next(report));
            // Type and value are joined again, so nothing of the line may be lost or changed
            // between the marks.
            QCOMPARE(QByteArray::fromStdString("##" + report.type + ' ' + report.value + "^^"),
                     line.text);
            const std::string &forms = kFieldForms.at(report.type);
            const QByteArrayList values = fields(report.value);
            // Checked before the loop, which indexes the fields by position.
            QCOMPARE(values.size(), static_cast<int>(forms.size()));
            // Counts number fields only. In "trtt" the real is field 1 but takes numbers[0]; in
            // "tiit" fields 1 and 2 take numbers[0] and numbers[1].
            int number = 0;
            for (std::size_t field = 0; field < forms.size(); ++field) {
                const std::string value = values.at(static_cast<int>(field)).toStdString();
                if (forms[field] == 'r')
                    QCOMPARE(reportNumber(value), line.numbers.at(number++));
                else if (forms[field] == 'i')
                    QCOMPARE(reportInteger(value), static_cast<qint64>(line.numbers.at(number++)));
            }
            // Catches an example that lists more numbers than its type has number fields.
            QCOMPARE(number, line.numbers.size());
        }
    }
    QVERIFY(writer.quit());
}

void TestReportLines::reals_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("single");
    QTest::addColumn<QByteArray>("text");

    // The float nearest 0.1 becomes about 0.10000000149 as a double; at six significant digits it
    // is 0.1 again.
    QTest::newRow("single precision widened") << 0.1 << true << QByteArray("0.1");
    QTest::newRow("six digits, exponent from 10^6") << 1234567.0 << false << QByteArray("1.23457e+06");
    QTest::newRow("below 10^6 without exponent") << 999999.0 << false << QByteArray("999999");
    QTest::newRow("no point without a digit after it") << 120.0 << false << QByteArray("120");
    QTest::newRow("trailing zeros dropped") << 2.5 << false << QByteArray("2.5");
    QTest::newRow("exponent below -4") << 0.00001 << false << QByteArray("1e-05");
    QTest::newRow("10^-4 without exponent") << 0.0001 << false << QByteArray("0.0001");
    QTest::newRow("zero") << 0.0 << false << QByteArray("0");
    // A remaining time is infinite when bytes are left but the speed is 0.
    QTest::newRow("no byte in the interval")
        << std::numeric_limits<double>::infinity() << false << QByteArray("inf");
}

// In the process's own comma locale; the line is complete, flushed and ends
// in a line feed alone.
void TestReportLines::reals()
{
    QFETCH(double, value);
    QFETCH(bool, single);
    QFETCH(QByteArray, text);

    // The capture must exist before the line is written.
    ReportCapture capture;
    QVERIFY(capture.isValid());
    // totalProgress() takes a float and remaining() a double, so the flag chooses which precision
    // the value passes through.
    if (single) {
        ReportLines::totalProgress(static_cast<float>(value));
        QCOMPARE(capture.text(), "##total_progress " + text + "^^\n");
    } else {
        ReportLines::remaining("Download", value, "main");
        QCOMPARE(capture.text(), "##remainung Download " + text + " main^^\n");
    }
}

void TestReportLines::integers_data()
{
    QTest::addColumn<quint64>("value");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("zero") << quint64(0) << QByteArray("0");
    // A locale may also group thousands, so a long count must stay free of separators.
    QTest::newRow("no grouping") << quint64(200000000) << QByteArray("200000000");
    // The largest value would turn negative as a signed number and lose its last digits as a
    // double.
    QTest::newRow("unsigned 64 bits")
        << std::numeric_limits<quint64>::max() << QByteArray("18446744073709551615");
}

void TestReportLines::integers()
{
    QFETCH(quint64, value);
    QFETCH(QByteArray, text);

    ReportCapture capture;
    QVERIFY(capture.isValid());
    // The value goes through every integer field: both counts of bytes() and the entry number. The
    // 1.0F beside it must print as "1".
    ReportLines::bytes("Download", value, value, "main");
    ReportLines::entryProgress(value, 1.0F);
    QCOMPARE(capture.text(),
             "##bytes Download " + text + ' ' + text + " main^^\n##entry_progress " + text
                 + " 1^^\n");
}

QTEST_GUILESS_MAIN(TestReportLines)
#include "tst_reportlines.moc"
