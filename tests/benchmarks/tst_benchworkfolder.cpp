#include "../../benchmarks/BenchWorkFolder.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>

namespace {

const char kRunRole[] = "--run";

// A benchmark's run as the benchmarks start it: a work folder in the
// temporary folder with a file in it, and a program of its own started
// beside it; it prints where they are and then ends with the exit code
// given, or waits to be ended when none is given.
int runLikeABenchmark(int argc, char **argv)
{
    int cleanedExitCode = 0;
    if (!runWithTemporaryFolderRemoved(&cleanedExitCode))
        return cleanedExitCode;
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    if (!work.isValid() || !writeText(work.filePath(QStringLiteral("payload")), QByteArray(1 << 20, 'x')))
        return 1;
    // Never destroyed: its program outlives this one unless it is ended.
    auto *peer = new QProcess;
    peer->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    if (!peer->waitForStarted())
        return 1;
    std::printf("work %s\nrun %d\npeer %lld\n", qPrintable(work.path()), int(::getpid()), peer->processId());
    std::fflush(stdout);
    if (argc > 2)
        return std::atoi(argv[2]);
    for (;;)
        ::pause();
}

bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

// A benchmark ended by timeout's SIGTERM or by Ctrl-C leaves nothing in the
// temporary folder: a parent process that made the run's temporary folder
// passes the signal on to the run and the programs it started, and removes
// the folder once they have ended.
class TestBenchWorkFolder : public QObject
{
    Q_OBJECT

private slots:
    void removedHoweverTheRunEnds_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("toTheRun");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("SIGTERM (timeout)") << int(SIGTERM) << false << 0;
        QTest::newRow("SIGINT (Ctrl-C)") << int(SIGINT) << false << 0;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false << 0;
        QTest::newRow("the run killed") << int(SIGKILL) << true << 128 + SIGKILL;
        QTest::newRow("the run ends by itself") << 0 << false << 3;
    }

    void removedHoweverTheRunEnds()
    {
        QFETCH(int, signal);
        QFETCH(bool, toTheRun);
        QFETCH(int, exitCode);
        QProcess benchmark;
        benchmark.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QLatin1String(kRunRole)};
        if (signal == 0)
            arguments << QString::number(exitCode);
        benchmark.start(QCoreApplication::applicationFilePath(), arguments);
        QVERIFY(benchmark.waitForStarted());
        QByteArray printed;
        QTRY_VERIFY_WITH_TIMEOUT((printed += benchmark.readAllStandardOutput()).count('\n') == 3, 60000);
        QString work;
        qint64 run = 0;
        qint64 peer = 0;
        for (const QByteArray &line : printed.split('\n')) {
            if (line.startsWith("work "))
                work = QString::fromLocal8Bit(line.mid(5));
            else if (line.startsWith("run "))
                run = line.mid(4).toLongLong();
            else if (line.startsWith("peer "))
                peer = line.mid(5).toLongLong();
        }
        QVERIFY(!work.isEmpty());
        const QString madeFolder = QFileInfo(work).absolutePath();
        if (signal != 0) {
            QVERIFY(QFileInfo::exists(work + QStringLiteral("/payload")));
            QVERIFY(alive(run) && alive(peer));
            QCOMPARE(::kill(pid_t(toTheRun ? run : benchmark.processId()), signal), 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(benchmark.state(), QProcess::NotRunning, 60000);
        if (signal != 0 && !toTheRun) {
            // It ends by the signal it was sent, as the benchmark would have.
            QCOMPARE(benchmark.exitStatus(), QProcess::CrashExit);
            QCOMPARE(benchmark.exitCode(), signal);
        } else {
            QCOMPARE(benchmark.exitStatus(), QProcess::NormalExit);
            QCOMPARE(benchmark.exitCode(), exitCode);
        }
        QVERIFY2(!QFileInfo::exists(work), qPrintable(work));
        // The folder made for the run, not the temporary folder itself.
        QVERIFY2(QFileInfo(madeFolder).fileName().startsWith(QLatin1String("vlx-bench-")), qPrintable(madeFolder));
        QVERIFY2(!QFileInfo::exists(madeFolder), qPrintable(madeFolder));
        // Nothing the run started writes on.
        QTRY_VERIFY_WITH_TIMEOUT(!alive(peer), 60000);
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], kRunRole) == 0)
        return runLikeABenchmark(argc, argv);
    QCoreApplication app(argc, argv);
    TestBenchWorkFolder test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_benchworkfolder.moc"
