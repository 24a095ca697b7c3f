/*
 * Tables of header values drive two static functions. choose() picks the one value by which a
 * download can be resumed later, or an empty one if neither header will do; answerNames() takes
 * such a value and decides whether the headers of a partial answer fit it. An ETag goes before a
 * date in the first, and in the second the kind of value sent decides which header counts.
 */
#include "platform/RangeValidator.h"

#include <QtTest>

using Platform::RangeValidator;

class TestRangeValidator : public QObject
{
    Q_OBJECT

private slots:
    void choose_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<QByteArray>("answered");
        QTest::addColumn<QByteArray>("chosen");

        const QByteArray date("Tue, 15 Dec 2026 10:00:00 GMT");
        const QByteArray none;
        QTest::newRow("ETag first") << QByteArray("\"5f-1a2b\"") << date << none << QByteArray("\"5f-1a2b\"");
        QTest::newRow("ETag alone, blanks trimmed") << QByteArray(" \"x\" ") << none << none << QByteArray("\"x\"");
        // A weak tag promises equivalent content and not the same bytes, so parts of two answers
        // cannot be joined on its word.
        QTest::newRow("weak ETag gives way to the date") << QByteArray("W/\"x\"") << date << none << date;
        QTest::newRow("weak ETag alone") << QByteArray("W/\"x\"") << none << none << none;
        QTest::newRow("date alone") << none << date << none << date;
        QTest::newRow("neither") << none << none << none << none;
        // Sent back in a request, the CR LF would end the header line and begin a header "X: y".
        QTest::newRow("control byte in the ETag") << QByteArray("\"a\r\nX: y\"") << date << none << date;
        QTest::newRow("control byte in the date") << none << QByteArray("Tue,\x01 15 Dec") << none << none;
        // DEL lies above the printable characters, so a test for bytes below the blank would let
        // it through.
        QTest::newRow("DEL in the ETag") << QByteArray("\"a\x7f\"") << none << none << none;
        // The limit is inclusive: maxBytes bytes are taken, and one more falls back to the date.
        QTest::newRow("longest ETag") << QByteArray(RangeValidator::maxBytes, 'e') << date << none
                                      << QByteArray(RangeValidator::maxBytes, 'e');
        QTest::newRow("ETag too long") << QByteArray(RangeValidator::maxBytes + 1, 'e') << date << none << date;
        // A server that stamps every answer anew gives no date to resume by.
        QTest::newRow("date a second before the answer") << none << date
                                                          << QByteArray("Tue, 15 Dec 2026 10:00:01 GMT") << date;
        // The date must lie before the answer's: 10:00:00 is taken against 10:00:01 above, but not
        // against 10:00:00 here.
        QTest::newRow("date stamped by the answer") << none << date << date << none;
        QTest::newRow("date after the answer") << none << date << QByteArray("Tue, 15 Dec 2026 09:59:59 GMT") << none;
        QTest::newRow("ETag whatever the dates") << QByteArray("\"x\"") << date << date << QByteArray("\"x\"");
        // A date that cannot be read gives nothing to compare with and counts like a missing one.
        QTest::newRow("unreadable answer date") << none << date << QByteArray("soon") << date;
    }

    void choose()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QByteArray, answered);
        QFETCH(QByteArray, chosen);
        QCOMPARE(RangeValidator::choose(etag, lastModified, answered), chosen);
    }

    // A partial answer is of the file asked for unless it names another.
    void answerNames_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<bool>("names");

        const QByteArray date("Tue, 15 Dec 2026 10:00:00 GMT");
        QTest::newRow("same ETag") << QByteArray("\"a\"") << QByteArray(" \"a\"") << date << true;
        QTest::newRow("other ETag") << QByteArray("\"a\"") << QByteArray("\"b\"") << date << false;
        // A date was sent, so only the date is compared; the ETag has no counterpart to
        // contradict.
        QTest::newRow("date sent, ETag added beside it") << date << QByteArray("\"b\"") << date << true;
        QTest::newRow("date sent, another date") << date << QByteArray() << QByteArray("Wed, 16 Dec 2026 10:00:00 GMT")
                                                 << false;
        QTest::newRow("nothing repeated") << QByteArray("\"a\"") << QByteArray() << QByteArray() << true;
        // The weak tag's text differs, yet it counts as no tag at all, and silence is no
        // contradiction.
        QTest::newRow("only a weak ETag") << QByteArray("\"a\"") << QByteArray("W/\"b\"") << QByteArray() << true;
    }

    void answerNames()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(bool, names);
        QCOMPARE(RangeValidator::answerNames(sent, etag, lastModified), names);
    }
};

QTEST_MAIN(TestRangeValidator)
#include "tst_rangevalidator.moc"
