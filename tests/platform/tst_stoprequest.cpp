#include "platform/StopRequest.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

// A copy of a process that takes the stop signals, between fork and exec
// (where a child whose parent dies gets its parent-death signal), has the
// handler but no loop to end: the signal ends the copy as it would without a
// handler, and the copy never goes on to run its program.
class TestStopRequest : public QObject
{
    Q_OBJECT

private slots:
    void copyEndsOnTheSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("terminate") << int(SIGTERM);
        QTest::newRow("interrupt") << int(SIGINT);
        QTest::newRow("hangup") << int(SIGHUP);
    }
    void copyEndsOnTheSignal()
    {
        QFETCH(int, signalNumber);
        Platform::StopRequest request;
        QSignalSpy requested(&request, &Platform::StopRequest::requested);
        const pid_t copy = ::fork();
        QVERIFY(copy >= 0);
        if (copy == 0) {
            ::raise(signalNumber);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(copy, &status, 0), copy);
        QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("exited with %1").arg(WEXITSTATUS(status))));
        QCOMPARE(WTERMSIG(status), signalNumber);
        // Nor does the copy's signal reach this process's loop.
        QCoreApplication::processEvents();
        QCOMPARE(requested.count(), 0);
    }
};

QTEST_MAIN(TestStopRequest)
#include "tst_stoprequest.moc"
