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
        QTest::addColumn<QByteArray>("chosen");

        const QByteArray date("Tue, 15 Dec 2026 10:00:00 GMT");
        QTest::newRow("ETag first") << QByteArray("\"5f-1a2b\"") << date << QByteArray("\"5f-1a2b\"");
        QTest::newRow("ETag alone, blanks trimmed") << QByteArray(" \"x\" ") << QByteArray() << QByteArray("\"x\"");
        QTest::newRow("weak ETag gives way to the date") << QByteArray("W/\"x\"") << date << date;
        QTest::newRow("weak ETag alone") << QByteArray("W/\"x\"") << QByteArray() << QByteArray();
        QTest::newRow("date alone") << QByteArray() << date << date;
        QTest::newRow("neither") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("control byte in the ETag") << QByteArray("\"a\r\nX: y\"") << date << date;
        QTest::newRow("control byte in the date") << QByteArray() << QByteArray("Tue,\x01 15 Dec") << QByteArray();
        QTest::newRow("DEL in the ETag") << QByteArray("\"a\x7f\"") << QByteArray() << QByteArray();
        QTest::newRow("longest ETag") << QByteArray(RangeValidator::maxBytes, 'e') << date
                                      << QByteArray(RangeValidator::maxBytes, 'e');
        QTest::newRow("ETag too long") << QByteArray(RangeValidator::maxBytes + 1, 'e') << date << date;
    }

    void choose()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QByteArray, chosen);
        QCOMPARE(RangeValidator::choose(etag, lastModified), chosen);
    }
};

QTEST_MAIN(TestRangeValidator)
#include "tst_rangevalidator.moc"
