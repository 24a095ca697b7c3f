#include "download/TickSpeedEstimate.h"

#include <QtTest>

class TestTickSpeedEstimate : public QObject
{
    Q_OBJECT

private slots:
    void figuresFromTheFourthSample_data();
    void figuresFromTheFourthSample();
    void meanOfTheLastTwentySpeeds();
    void samplesOfAnEarlierRequestAreForgotten();
};

void TestTickSpeedEstimate::figuresFromTheFourthSample_data()
{
    QTest::addColumn<QList<qint64>>("speeds");
    QTest::addColumn<qint64>("remaining");
    QTest::addColumn<int>("bytesPerSecond");
    QTest::addColumn<int>("secondsRemaining");
    // 400 B/s blended into nothing shown yet gives 40; the estimate of 2 s
    // blended into 0 s truncates to 0.
    QTest::newRow("four equal speeds") << QList<qint64>{400, 400, 400, 400} << qint64(1000) << 40 << 0;
    // The newest speed feeds the figure, the mean the time: (100+200+300+4000)/4 = 1150.
    QTest::newRow("newest speed, mean time") << QList<qint64>{100, 200, 300, 4000} << qint64(115000) << 400 << 10;
    QTest::newRow("nothing missing") << QList<qint64>{400, 400, 400, 400} << qint64(0) << 40 << 0;
    // -1 (nothing missing to tell) is blended in like any estimate; -0.1 truncates to 0.
    QTest::newRow("no time left to tell") << QList<qint64>{400, 400, 400, 400, 400} << qint64(0) << 76 << 0;
    // Speeds stop at the int range: a tenth of it shown, and 2^50 bytes at
    // that speed take 524288 s, a tenth of which is shown.
    QTest::newRow("beyond the int range")
        << QList<qint64>{qint64(1) << 40, qint64(1) << 40, qint64(1) << 40, qint64(1) << 40} << (qint64(1) << 50)
        << 214748368 << 52428;
}

void TestTickSpeedEstimate::figuresFromTheFourthSample()
{
    QFETCH(QList<qint64>, speeds);
    QFETCH(qint64, remaining);
    QFETCH(int, bytesPerSecond);
    QFETCH(int, secondsRemaining);
    TickSpeedEstimate estimate;
    for (int i = 0; i < speeds.size(); ++i)
        QCOMPARE(estimate.addSample(speeds.at(i), remaining), i + 1 >= TickSpeedEstimate::minSamples);
    QCOMPARE(estimate.bytesPerSecond(), bytesPerSecond);
    QCOMPARE(estimate.secondsRemaining(), secondsRemaining);
}

void TestTickSpeedEstimate::meanOfTheLastTwentySpeeds()
{
    TickSpeedEstimate estimate;
    const qint64 remaining = 10000000;
    // One burst, then a steady 1000 B/s. While the burst is among the speeds
    // the mean is so high that no whole second is left.
    estimate.addSample(1000000000, remaining);
    for (int i = 1; i < TickSpeedEstimate::maxSamples; ++i)
        estimate.addSample(1000, remaining);
    QCOMPARE(estimate.secondsRemaining(), 0);
    // The next speed pushes the burst out: 10000 s at the mean, a tenth shown.
    estimate.addSample(1000, remaining);
    QCOMPARE(estimate.secondsRemaining(), 1000);
}

void TestTickSpeedEstimate::samplesOfAnEarlierRequestAreForgotten()
{
    TickSpeedEstimate estimate;
    for (int i = 0; i < 4; ++i)
        QVERIFY(i < 3 ? !estimate.addSample(400, 1000) : estimate.addSample(400, 1000));
    const int shown = estimate.bytesPerSecond();
    estimate.clearSamples();
    // Three new speeds are too few again; the figure shown stays meanwhile.
    for (int i = 0; i < 3; ++i)
        QVERIFY(!estimate.addSample(800, 1000));
    QCOMPARE(estimate.bytesPerSecond(), shown);
    QVERIFY(estimate.addSample(800, 1000));
    QCOMPARE(estimate.bytesPerSecond(), int(0.1f * 800 + float(0.9f * float(shown))));
}

QTEST_APPLESS_MAIN(TestTickSpeedEstimate)
#include "tst_tickspeedestimate.moc"
