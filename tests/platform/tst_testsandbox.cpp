#include "platform/RegistryLocation.h"
#include "support/base/TestPrograms.h"
#include "support/base/TestSandbox.h"
#include "support/registry/ClientRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <unistd.h>

namespace {

// Started with this variable, the test is the probe: a test program that
// empties the registry stand-in, as many tests do in init(), and prints the
// folder it emptied.
const char kProbe[] = "VLX_SANDBOX_PROBE";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

#ifdef __SANITIZE_ADDRESS__
// The exit code scripts/sanitize and tests/support/isolated give the
// sanitizers; no program of ours ends with it.
constexpr int kSanitizerExitCode = 23;
#endif

} // namespace

// A test program started by hand, outside tests/support/isolated, reaches no
// file of the user's: it runs itself again in a sandbox of its own, or, in a
// sandbox that is not sound, refuses to start. And a folder a test removes
// lies in its sandbox.
class TestTestSandbox final : public QObject
{
    Q_OBJECT

private slots:
    void startedByHandKeepsTheUsersRegistry_data()
    {
        // What the process is started with beside the user's HOME and XDG
        // folders and no registry root: "none" (no sandbox named), "the
        // user's home" (named as the sandbox), "this test's" (this test's own
        // sandbox named, but no registry root of its own set).
        QTest::addColumn<QString>("sandbox");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no sandbox") << "none" << 0;
        QTest::newRow("the user's home named as the sandbox") << "the user's home" << 2;
        QTest::newRow("no registry root in the sandbox") << "this test's" << 2;
    }
    void startedByHandKeepsTheUsersRegistry()
    {
        QFETCH(QString, sandbox);
        QFETCH(int, exitCode);
        // A user's home with a registry of the user's own in its default place.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString registryFile = home.filePath(QStringLiteral(".config/Velmorworks/registry/HKEY_CURRENT_USER/kept.conf"));
        QVERIFY(writeFile(registryFile, "[General]\nkept=1\n"));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kProbe), QStringLiteral("1"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        environment.remove(QStringLiteral("VLX_REGISTRY_ROOT"));
        if (sandbox == QLatin1String("none"))
            environment.remove(QStringLiteral("VLX_TEST_SANDBOX"));
        else if (sandbox == QLatin1String("the user's home"))
            environment.insert(QStringLiteral("VLX_TEST_SANDBOX"), home.path());
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(probe.waitForFinished(120000));
        const QByteArray output = probe.readAllStandardOutput();
        const QByteArray errors = probe.readAllStandardError();
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit, errors.constData());
        QCOMPARE(probe.exitCode(), exitCode);
        QCOMPARE(readFile(registryFile), QByteArray("[General]\nkept=1\n"));
        if (exitCode == 0) {
            // It ran, in a sandbox of its own made by the script.
            QVERIFY2(output.contains("/vlx-test."), output.constData());
            QVERIFY2(!output.contains(QFile::encodeName(home.path())), output.constData());
        } else {
            QVERIFY2(errors.contains("a test runs only in a sandbox of its own"), errors.constData());
            QVERIFY(output.isEmpty());
        }
    }

    // In the sanitizer build, a report in a program that a test starts fails
    // the test even where the program was expected to fail: the program ends
    // with the sanitizers' own exit code, and its report lies in the
    // sandbox's report folder, which tests/support/isolated looks at when the
    // test ends; also when the program runs as another user, as the
    // unpacking does in the tests of refused writes. This test removes the
    // report it provoked.
    void childReportFailsTheTest_data()
    {
        QTest::addColumn<int>("user"); // -1: the test's own
        QTest::newRow("the test's user") << -1;
        QTest::newRow("another user") << 65534;
    }

    void childReportFailsTheTest()
    {
#ifndef __SANITIZE_ADDRESS__
        QSKIP("only the sanitizer build checks programs for leaks");
#else
        QFETCH(int, user);
        if (user >= 0 && ::geteuid() != 0)
            QSKIP("running a program as another user needs root");
        const QString reports = qEnvironmentVariable("VLX_SANITIZER_REPORTS");
        QVERIFY(QFileInfo(reports).isDir());
        QStringList arguments{QStringLiteral("--leak"), QStringLiteral("--exit"), QStringLiteral("1")};
        if (user >= 0)
            arguments << QStringLiteral("--uid") << QString::number(user);
        QProcess game;
        game.setProcessChannelMode(QProcess::ForwardedChannels);
        game.start(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), arguments);
        QVERIFY(game.waitForStarted(120000));
        const QString report = reports + QStringLiteral("/report.") + QString::number(game.processId());
        QVERIFY(game.waitForFinished(120000));
        QCOMPARE(game.exitStatus(), QProcess::NormalExit);
        QCOMPARE(game.exitCode(), kSanitizerExitCode);
        const QByteArray text = readFile(report);
        QVERIFY2(text.contains("ERROR: LeakSanitizer: detected memory leaks"), text.constData());
        QVERIFY(QFile::remove(report));
#endif
    }

    void removesOnlyInsideTheSandbox()
    {
        // Made by this test outside the sandbox, where a test must not remove.
        QTemporaryDir outside(QStringLiteral("/tmp/vlx-outside-XXXXXX"));
        QVERIFY(outside.isValid());
        QVERIFY(writeFile(outside.filePath(QStringLiteral("kept")), "kept"));
        QTemporaryDir inside;
        QVERIFY(inside.isValid());
        const QString link = inside.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(outside.path(), link));
        const QString climbing = inside.filePath(QStringLiteral("a/../../../../../..") + outside.path());

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Not removing ")));
        QVERIFY(!TestSupport::TestSandbox::removeFolder(outside.path()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Not removing ")));
        QVERIFY(!TestSupport::TestSandbox::removeFolder(link));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Not removing ")));
        QVERIFY(!TestSupport::TestSandbox::removeFolder(climbing));
        QCOMPARE(readFile(outside.filePath(QStringLiteral("kept"))), QByteArray("kept"));

        // Inside, a link to outside goes with the folder; what it points to stays.
        QVERIFY(TestSupport::TestSandbox::removeFolder(inside.path()));
        QVERIFY(!QFileInfo::exists(inside.path()));
        QCOMPARE(readFile(outside.filePath(QStringLiteral("kept"))), QByteArray("kept"));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kProbe)) {
        if (!ClientRegistry::clearAll())
            return 1;
        std::printf("%s\n", qPrintable(Platform::RegistryLocation::root()));
        return 0;
    }
    TestTestSandbox test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_testsandbox.moc"
