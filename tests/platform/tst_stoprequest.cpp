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
        QVERIFY(!Platform::StopRequest::pending());
    }

    // A signal that the starter had ignored (a start under nohup) stays
    // ignored while the object lives, and what each signal did before comes
    // back when it goes.
    void keepsWhatItFound_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("hangup ignored") << int(SIGHUP) << true;
        QTest::newRow("interrupt ignored") << int(SIGINT) << true;
        QTest::newRow("terminate with a handler") << int(SIGTERM) << false;
        QTest::newRow("hangup with a handler") << int(SIGHUP) << false;
    }
    void keepsWhatItFound()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, ignored);
        struct sigaction before {};
        before.sa_handler = ignored ? SIG_IGN : onOwnHandler;
        sigemptyset(&before.sa_mask);
        struct sigaction original {};
        QCOMPARE(::sigaction(signalNumber, &before, &original), 0);
        {
            Platform::StopRequest request;
            QSignalSpy requested(&request, &Platform::StopRequest::requested);
            struct sigaction during {};
            QCOMPARE(::sigaction(signalNumber, nullptr, &during), 0);
            if (ignored) {
                QVERIFY(during.sa_handler == SIG_IGN);
                QCOMPARE(::raise(signalNumber), 0);
                QCoreApplication::processEvents();
                QCOMPARE(requested.count(), 0);
                QVERIFY(!Platform::StopRequest::pending());
            } else {
                QVERIFY(during.sa_handler != onOwnHandler);
            }
        }
        struct sigaction after {};
        QCOMPARE(::sigaction(signalNumber, &original, &after), 0);
        QVERIFY(after.sa_handler == before.sa_handler);
    }

    // The request is known at once, before the loop hears of it: a child's
    // end that the same signal caused may be handled first.
    void pendingBeforeTheLoop()
    {
        Platform::StopRequest request;
        QSignalSpy requested(&request, &Platform::StopRequest::requested);
        QVERIFY(!Platform::StopRequest::pending());
        QCOMPARE(::raise(SIGTERM), 0);
        QVERIFY(Platform::StopRequest::pending());
        QCOMPARE(request.signalNumber(), int(SIGTERM));
        QTRY_COMPARE(requested.count(), 1);
    }

private:
    static void onOwnHandler(int) {}
};

QTEST_MAIN(TestStopRequest)
#include "tst_stoprequest.moc"
