/*
 * Starts a real child process, looks it up in the process table, falsifies at most one field of
 * that record, and checks whether a handle opened on the same id still accepts it. The record is
 * taken before the handle is opened, so the comparison covers the gap in which an id could pass to
 * another process.
 */
#include "platform/ProcessHandle.h"
#include "platform/ProcessTable.h"

#include <QProcess>
#include <QtTest>

using Platform::ProcessHandle;
using Platform::ProcessInfo;
using Platform::ProcessTable;

class TestProcessHandle : public QObject
{
    Q_OBJECT

private slots:
    // A handle tells the process of a look-up from one that was given its id
    // later: that one has another start time, or another parent.
    void isProcess_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("same");
        QTest::newRow("the process looked up") << "" << true;
        QTest::newRow("another start time") << "startTime" << false;
        QTest::newRow("another parent") << "parent" << false;
    }
    void isProcess()
    {
        QFETCH(QString, change);
        QFETCH(bool, same);
        QProcess child;
        child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(child.waitForStarted());
        const auto pid = static_cast<quint32>(child.processId());

        std::optional<ProcessInfo> lookedUp = ProcessTable::find(pid);
        QVERIFY(lookedUp);
        QCOMPARE(lookedUp->parentPid, quint32(QCoreApplication::applicationPid()));
        // Started after this test, which started after boot.
        const std::optional<ProcessInfo> self = ProcessTable::find(quint32(QCoreApplication::applicationPid()));
        QVERIFY(self);
        // A start time left at zero would let the ordering check below pass without proving
        // anything.
        QVERIFY(self->startTime > 0);
        QVERIFY(lookedUp->startTime >= self->startTime);
        if (change == QLatin1String("startTime"))
            lookedUp->startTime += 1;
        else if (change == QLatin1String("parent"))
            lookedUp->parentPid += 1;

        // The child has not been reaped yet, so its id still belongs to it: only the altered field
        // can turn the answer to false.
        const ProcessHandle handle = ProcessHandle::open(pid);
        QVERIFY(handle.isValid());
        QCOMPARE(handle.isProcess(*lookedUp), same);
        child.kill();
        QVERIFY(child.waitForFinished());
    }
};

QTEST_MAIN(TestProcessHandle)
#include "tst_processhandle.moc"
