/*
 * Runs the server check program against a chosen listener and judges it by exit code, error output
 * and time taken. Each data row gives the listener's address and port, then the arguments for the
 * probe. The test starts a helper in a private network namespace and passes it all of these with
 * the probe's path; the helper's exit code and output are compared as the probe's. Without the
 * right to create a namespace the test is skipped.
 */
#include "platform/ProgramNames.h"
#include "support/base/TestPrograms.h"
#include "support/http/PrivateNetwork.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

namespace {

// Expected whenever the probe gets two arguments, even if the connection then fails, so these
// texts say nothing about the result.
const QByteArray kStartupTexts = "TCPSocket init\nerr: 0\nWSAStartup OK\n";

QString probePath()
{
    return TestSupport::TestPrograms::path(Platform::ProgramNames::serverCheck());
}

} // namespace

// The probe runs as a real child in a network namespace of its own, beside a
// listener (or none) on an address and port chosen for each case.
class ServerCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void answersByExitCode_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<int>("port");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("errors");
        QTest::newRow("listener") << "127.0.0.1" << 8080 << QStringList{"127.0.0.1", "8080"} << 0 << kStartupTexts;
        // atoi skips leading space, accepts a sign and stops at the first character that is no
        // digit, so " +8080x" gives 8080.
        QTest::newRow("port read as atoi reads it") << "127.0.0.1" << 8080 << QStringList{"127.0.0.1", " +8080x"}
                                                    << 0 << kStartupTexts;
        // A port has 16 bits: 70000 - 65536 = 4464, where the listener waits.
        QTest::newRow("port modulo 65536") << "127.0.0.1" << 4464 << QStringList{"127.0.0.1", "70000"} << 0
                                           << kStartupTexts;
        QTest::newRow("IPv6 listener") << "::1" << 8080 << QStringList{"::1", "8080"} << 0 << kStartupTexts;
        QTest::newRow("IPv6 address, IPv4 listener") << "127.0.0.1" << 8080 << QStringList{"::1", "8080"} << 1
                                                     << kStartupTexts;
        QTest::newRow("no listener") << "none" << 0 << QStringList{"127.0.0.1", "8080"} << 1 << kStartupTexts;
        // Unlike a closed port, which refuses at once, dropped SYNs bring no answer, so only a
        // timeout ends this attempt.
        QTest::newRow("SYNs dropped") << "drop" << 8080 << QStringList{"127.0.0.1", "8080"} << 1 << kStartupTexts;
        QTest::newRow("other port") << "127.0.0.1" << 8080 << QStringList{"127.0.0.1", "8081"} << 1
                                    << kStartupTexts;
        // atoi reads "abc" as 0, which is not the listener's port.
        QTest::newRow("port not a number") << "127.0.0.1" << 8080 << QStringList{"127.0.0.1", "abc"} << 1
                                           << kStartupTexts;
        // The top-level name "invalid" is reserved and never resolves.
        QTest::newRow("unresolvable name") << "127.0.0.1" << 8080 << QStringList{"nonexistent.invalid", "8080"}
                                           << 1 << kStartupTexts;
        // With a wrong number of arguments the probe must fail before it writes anything, although
        // a listener is waiting.
        QTest::newRow("one argument") << "127.0.0.1" << 8080 << QStringList{"127.0.0.1"} << 1 << QByteArray();
        QTest::newRow("three arguments") << "127.0.0.1" << 8080 << QStringList{"127.0.0.1", "8080", "x"} << 1
                                         << QByteArray();
        QTest::newRow("no argument") << "127.0.0.1" << 8080 << QStringList{} << 1 << QByteArray();
    }
    void answersByExitCode()
    {
        if (!TestSupport::PrivateNetwork::available())
            QSKIP("a private network namespace needs root");
        QFETCH(QString, listen);
        QFETCH(int, port);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, errors);
        QProcess peer;
        QElapsedTimer clock;
        clock.start();
        // The helper's own three arguments come first; the row's arguments follow unchanged, so
        // their number reaches the probe as given.
        TestSupport::PrivateNetwork::start(peer, TestSupport::TestPrograms::path(QStringLiteral("servercheck_peer")),
                                           QStringList{listen, QString::number(port), probePath()} + arguments);
        // Waits longer than the 60 s allowed below, so a slow run still gets its output and exit
        // code compared.
        QVERIFY(peer.waitForFinished(120000));
        // After a crash the exit code means nothing, so this is checked first.
        QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
        const QByteArray written = peer.readAllStandardError();
        QCOMPARE(written, errors);
        QCOMPARE(peer.exitCode(), exitCode);
        QVERIFY(peer.readAllStandardOutput().isEmpty());
        // Every attempt ends at the probe's 10 s deadline, not at the
        // kernel's own give-up after two minutes of SYN retries; the margin is
        // for process starts in a namespace on a loaded machine.
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
    }
};

QTEST_GUILESS_MAIN(ServerCheckTest)
#include "tst_servercheck.moc"
