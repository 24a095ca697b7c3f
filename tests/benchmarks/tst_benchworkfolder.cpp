#include "../../benchmarks/BenchWorkFolder.h"

#include <QCoreApplication>
#include <QFile>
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

// A process that has ended but is not yet reaped (its adopter may be slow to
// reap) writes nothing: it counts as gone.
bool alive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = status.readAll();
    const int state = line.lastIndexOf(')') + 2;
    return state >= 2 && state < line.size() && line.at(state) != 'Z';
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
        // Started with the signal ignored, as a shell starts a command in
        // the background (SIGINT) or nohup does (SIGHUP).
        QTest::addColumn<bool>("ignoredAtStart");
        QTest::newRow("SIGTERM (timeout)") << int(SIGTERM) << false << 0 << false;
        QTest::newRow("SIGINT (Ctrl-C)") << int(SIGINT) << false << 0 << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false << 0 << false;
        QTest::newRow("SIGINT, started in the background") << int(SIGINT) << false << 0 << true;
        QTest::newRow("SIGTERM, started with it ignored") << int(SIGTERM) << false << 0 << true;
        QTest::newRow("the run killed") << int(SIGKILL) << true << 128 + SIGKILL << false;
        QTest::newRow("the benchmark killed") << int(SIGKILL) << false << 0 << false;
        QTest::newRow("the run ends by itself") << 0 << false << 3 << false;
    }

    void removedHoweverTheRunEnds()
    {
        QFETCH(int, signal);
        QFETCH(bool, toTheRun);
        QFETCH(int, exitCode);
        QFETCH(bool, ignoredAtStart);
        QProcess benchmark;
        benchmark.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QLatin1String(kRunRole)};
        if (signal == 0)
            arguments << QString::number(exitCode);
        if (ignoredAtStart) {
            // The shell's exec keeps the ignored signal, and the pid.
            benchmark.start(QStringLiteral("/bin/sh"),
                            QStringList{QStringLiteral("-c"), QStringLiteral("trap '' %1; exec \"$0\" \"$@\"").arg(signal),
                                        QCoreApplication::applicationFilePath()}
                                + arguments);
        } else {
            benchmark.start(QCoreApplication::applicationFilePath(), arguments);
        }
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
        // Nothing answers a SIGKILL of the benchmark: what watches it
        // removes the folder a moment later.
        if (signal == SIGKILL && !toTheRun)
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(madeFolder), 60000);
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
        QTRY_VERIFY_WITH_TIMEOUT(!alive(run), 60000);
        QVERIFY2(!QFileInfo::exists(madeFolder), qPrintable(madeFolder));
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
