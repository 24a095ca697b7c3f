/*
 * Tests the reader that cuts a byte stream into reports of the form ##type value^^, and the two
 * functions that turn report text into numbers. The stream tests go through feed(), which appends
 * one piece at a time and drains the reader after it, so that what stays pending is text no report
 * could take yet. The same text is then cut in other ways and must give the same outcome. A flood
 * of 100000 reports checks order and the memory held, and plain tables cover the limits and odd
 * forms of numbers.
 */
#include "process/ReportReader.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// Reports as "type|value", gathered the way the process reads: after every
// piece of text, every complete report until a read takes nothing.
struct Outcome
{
    QStringList reports;
    QByteArray pending;
};

Outcome feed(ReportReader &reader, const QList<QByteArray> &pieces)
{
    Outcome outcome;
    ReportReader::Report report;
    for (const QByteArray &piece : pieces) {
        reader.append(piece.constData(), std::size_t(piece.size()));
        // One piece can complete several reports, so the reader is drained before the next append.
        // The same report object is filled anew each time; its texts are copied out before the
        // next call.
        while (reader.next(report))
            outcome.reports.append(QString::fromStdString(report.type + "|" + report.value));
    }
    outcome.pending = QByteArray::fromStdString(reader.pending());
    return outcome;
}

Outcome feed(const QList<QByteArray> &pieces)
{
    ReportReader reader;
    return feed(reader, pieces);
}

QByteArray flood(int count)
{
    QByteArray text;
    // Numbers start at 1 so that they match the count of reports taken so far. The line break
    // follows the end mark, so it is stray text in front of the next report.
    for (int i = 1; i <= count; ++i)
        text += "##bytes Download " + QByteArray::number(i) + " " + QByteArray::number(count)
            + " main^^\n";
    return text;
}

} // namespace

class TestReportReader : public QObject
{
    Q_OBJECT

private slots:
    // QtTest fills a table from the _data slot and runs the slot of the same name once per row.
    void streams_data();
    void streams();
    void floodTakesEveryReportAndGivesRoomBack_data();
    void floodTakesEveryReportAndGivesRoomBack();
    void numbers_data();
    void numbers();
    void integers_data();
    void integers();
};

void TestReportReader::streams_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QByteArray>("pending");

    QTest::newRow("report and line break")
        << QList<QByteArray>{"##total_progress 0.25^^\n"} << QStringList{"total_progress|0.25"}
        << QByteArray("\n");
    QTest::newRow("split inside the number")
        << QList<QByteArray>{"##speed Download 12", "34.5 bps main^^\n"}
        << QStringList{"speed|Download 1234.5 bps main"} << QByteArray("\n");
    QTest::newRow("split inside the start mark")
        << QList<QByteArray>{"noise #", "#bytes Download 1 2 main^^"}
        << QStringList{"bytes|Download 1 2 main"} << QByteArray();
    QTest::newRow("split inside the end mark")
        << QList<QByteArray>{"##speed x^", "^tail"} << QStringList{"speed|x"} << QByteArray("tail");
    QTest::newRow("split before the blank")
        << QList<QByteArray>{"##type", " value^^"} << QStringList{"type|value"} << QByteArray();
    QTest::newRow("stray text before a report goes with it")
        << QList<QByteArray>{"warming up\n##total_progress 0.5^^\n##remainung 10^^\n"}
        << QStringList{"total_progress|0.5", "remainung|10"} << QByteArray("\n");
    QTest::newRow("several reports in one piece keep their order")
        << QList<QByteArray>{"##a 1^^##b 2^^##c 3^^"} << QStringList{"a|1", "b|2", "c|3"}
        << QByteArray();
    QTest::newRow("empty type and value") << QList<QByteArray>{"## ^^"} << QStringList{"|"}
                                          << QByteArray();
    QTest::newRow("value keeps its blanks and escapes")
        << QList<QByteArray>{"##speed Download 5 bps word\\ main^^"}
        << QStringList{"speed|Download 5 bps word\\ main"} << QByteArray();
    // Without a start mark next() has to return false although end marks are there; otherwise the
    // loop in feed() would not end.
    QTest::newRow("end marks without a start stay, and the read ends")
        << QList<QByteArray>{"x^^y^^"} << QStringList{} << QByteArray("x^^y^^");
    QTest::newRow("an incomplete report waits")
        << QList<QByteArray>{"##speed Download 1 bps main"} << QStringList{}
        << QByteArray("##speed Download 1 bps main");
    // The type runs to the first blank after the start mark, and only then does an end mark count.
    // In the joined text that blank stands after total_progress, so abc^^## becomes part of the
    // type.
    QTest::newRow("a start without a blank takes the next report's type")
        << QList<QByteArray>{"##abc^^", "##total_progress 1^^"}
        << QStringList{"abc^^##total_progress|1"} << QByteArray();
    QTest::newRow("an end mark before the blank belongs to the type")
        << QList<QByteArray>{"##a^^ b^^"} << QStringList{"a^^|b"} << QByteArray();
    QTest::newRow("a third hash belongs to the type")
        << QList<QByteArray>{"###x y^^"} << QStringList{"#x|y"} << QByteArray();
    // The value ends at the first ^^, so of ^^^ the last ^ is left over and stays pending.
    QTest::newRow("the first end mark of a run of three")
        << QList<QByteArray>{"##a b^^^"} << QStringList{"a|b"} << QByteArray("^");
    QTest::newRow("one byte at a time")
        << QList<QByteArray>{"#", "#", "t", " ", "v", "^", "^", "\n"} << QStringList{"t|v"}
        << QByteArray("\n");
}

void TestReportReader::streams()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, reports);
    QFETCH(QByteArray, pending);

    const Outcome asArrived = feed(pieces);
    QCOMPARE(asArrived.reports, reports);
    QCOMPARE(asArrived.pending, pending);

    // However the same text is cut, the reports and the rest are the same.
    const QByteArray whole = pieces.join();
    // Both ends are included: cut 0 makes the first piece empty and cut whole.size() the second,
    // so appending nothing is tried too.
    for (int cut = 0; cut <= whole.size(); ++cut) {
        const Outcome twoPieces = feed({whole.left(cut), whole.mid(cut)});
        QCOMPARE(twoPieces.reports, reports);
        QCOMPARE(twoPieces.pending, pending);
    }
    QList<QByteArray> bytes;
    for (const char byte : whole)
        bytes.append(QByteArray(1, byte));
    const Outcome byteByByte = feed(bytes);
    QCOMPARE(byteByByte.reports, reports);
    QCOMPARE(byteByByte.pending, pending);
}

void TestReportReader::floodTakesEveryReportAndGivesRoomBack_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("all at once") << 0;
    QTest::newRow("pipe-sized pieces") << 65536;
    QTest::newRow("pieces cutting reports") << 7;
}

void TestReportReader::floodTakesEveryReportAndGivesRoomBack()
{
    QFETCH(int, pieceSize);
    const int count = 100000;
    // The incomplete report at the end leaves text pending that must survive the flood.
    const QByteArray text = flood(count) + "##bytes Download 0 0 ma";

    ReportReader reader;
    ReportReader::Report report;
    int taken = 0;
    bool ordered = true;
    std::size_t largestRetained = 0;
    const int step = pieceSize > 0 ? pieceSize : text.size();
    for (int at = 0; at < text.size(); at += step) {
        reader.append(text.constData() + at, std::size_t(qMin(step, text.size() - at)));
        while (reader.next(report)) {
            ++taken;
            // rfind with position 0 only tests the start of the value. The blank after the number
            // matters: without it, report 1 would also accept Download 10.
            ordered = ordered && report.value.rfind("Download " + std::to_string(taken) + " ", 0) == 0;
        }
        // Once a read has ended, the room held is in proportion to what no
        // report took (a growing string may hold up to twice its text).
        const std::size_t pending = reader.pending().size();
        // For the 24 bytes pending at the end the limit is 2 * 24 + 32 = 80 bytes. The 32 leave
        // room for the storage a string has even when it is empty.
        QVERIFY2(reader.retainedBytes() <= 2 * pending + 32,
                 qPrintable(QStringLiteral("%1 bytes held for %2 pending")
                                .arg(reader.retainedBytes())
                                .arg(pending)));
        largestRetained = std::max(largestRetained, reader.retainedBytes());
    }
    QCOMPARE(taken, count);
    QVERIFY(ordered);
    QCOMPARE(QByteArray::fromStdString(reader.pending()), QByteArray("\n##bytes Download 0 0 ma"));
    // With pieces of 7 bytes the limit is 78. The run with a single piece is left out, since there
    // pieceSize is 0 and gives no measure.
    if (pieceSize > 0)
        QVERIFY(largestRetained < std::size_t(2 * pieceSize + 64));
}

void TestReportReader::numbers_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("expected");
    QTest::newRow("plain") << QByteArray("0.25") << 0.25;
    QTest::newRow("leading white space") << QByteArray(" \t\n0.5") << 0.5;
    QTest::newRow("stops at the first stranger") << QByteArray("1234.9bps") << 1234.9;
    QTest::newRow("comma is no decimal separator") << QByteArray("0,75") << 0.0;
    QTest::newRow("plus sign") << QByteArray("+3.5") << 3.5;
    QTest::newRow("minus sign") << QByteArray("-2") << -2.0;
    QTest::newRow("exponent") << QByteArray("1e3") << 1000.0;
    QTest::newRow("no number") << QByteArray("abc") << 0.0;
    QTest::newRow("empty") << QByteArray() << 0.0;
    QTest::newRow("two signs") << QByteArray("+-1") << 0.0;
    QTest::newRow("too small") << QByteArray("1e-999") << 0.0;
    QTest::newRow("too large") << QByteArray("1e999") << std::numeric_limits<double>::infinity();
    // The value is 1e-401, below the smallest double, and no exponent in the text tells so.
    QTest::newRow("too small without an exponent")
        << QByteArray("0." + QByteArray(400, '0') + '1') << 0.0;
    // The value is 1e395, above the largest double, though the exponent is negative: the
    // exponent's sign alone can't decide between zero and infinity.
    QTest::newRow("too large despite a negative exponent")
        << QByteArray('1' + QByteArray(400, '0') + "e-5") << std::numeric_limits<double>::infinity();
    QTest::newRow("too large and negative")
        << QByteArray("-1e999") << -std::numeric_limits<double>::infinity();
}

void TestReportReader::numbers()
{
    QFETCH(QByteArray, text);
    QFETCH(double, expected);
    // QCOMPARE allows doubles a small relative difference, so an expected 0.0 is met by zero only.
    QCOMPARE(reportNumber(text.toStdString()), expected);
}

void TestReportReader::integers_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("plain") << QByteArray("1048576") << qint64(1048576);
    // This is 2^32 + 1: cut to 32 bits it would come out as 1.
    QTest::newRow("beyond 32 bits") << QByteArray("4294967297") << qint64(4294967297LL);
    QTest::newRow("stops at the point") << QByteArray("12.5") << qint64(12);
    QTest::newRow("leading blanks and sign") << QByteArray("  -7x") << qint64(-7);
    QTest::newRow("plus sign") << QByteArray("+9") << qint64(9);
    QTest::newRow("no number") << QByteArray("main") << qint64(0);
    // Twenty digits don't fit in 64 bits; the result stays at the nearest limit instead of
    // wrapping round.
    QTest::newRow("too large") << QByteArray("99999999999999999999")
                               << std::numeric_limits<qint64>::max();
    QTest::newRow("too small") << QByteArray("-99999999999999999999")
                               << std::numeric_limits<qint64>::min();
}

void TestReportReader::integers()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, expected);
    QCOMPARE(reportInteger(text.toStdString()), expected);
}

QTEST_APPLESS_MAIN(TestReportReader)
#include "tst_reportreader.moc"
