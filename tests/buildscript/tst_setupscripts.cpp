#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The user who is not root: no account of the machine's has this id, and
// the test changes no user database.
constexpr uid_t kUser = 40000;
constexpr int kProcessMs = 120000;

QString script(const char *name)
{
    return QStringLiteral(VLX_SOURCE_DIR "/scripts/") + QLatin1String(name);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file anyone may read and run.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()
           && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                  | QFile::ExeOther);
}

// Runs a command to its end; its exit code, -1 where it did not end by itself.
int run(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kProcessMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

} // namespace

// The set-up as a user who is not root meets it: the packages installed
// without sudo, and a test run that says how many rows it skipped.
class TestSetupScripts final : public QObject
{
    Q_OBJECT

private slots:
    // A Debian installed with a root password gives its first user no sudo.
    // With a package missing, scripts/install-deps names the packages and the
    // command that installs them as root, and stops before apt-get. The
    // package check sees nothing installed through a stand-in; the path holds
    // no sudo. Run as root, the test runs the script as another user.
    void installDepsWithoutSudo()
    {
        const bool root = ::geteuid() == 0;
        if (root && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString tools = dir.filePath(QStringLiteral("tools"));
        QVERIFY(QDir().mkpath(tools));
        QVERIFY(writeFile(tools + QStringLiteral("/dpkg-query"), "#!/bin/sh\nexit 1\n"));
        QVERIFY(writeFile(tools + QStringLiteral("/apt-get"), "#!/bin/sh\necho 'apt-get was run'\n"));
        for (const QString &tool :
             {QStringLiteral("bash"), QStringLiteral("id"), QStringLiteral("dirname"), QStringLiteral("basename")})
            QVERIFY(QFile::link(QStandardPaths::findExecutable(tool), tools + QLatin1Char('/') + tool));
        // A copy, which the user reaches wherever the checkout lies.
        const QString installDeps = dir.filePath(QStringLiteral("scripts/install-deps"));
        QVERIFY(QDir().mkpath(QFileInfo(installDeps).path()));
        QVERIFY(writeFile(installDeps, readFile(script("install-deps"))));

        QString program = installDeps;
        QStringList arguments;
        // The user reaches the copy through folders of the superuser's that he may enter.
        const QByteArray sandbox = qgetenv("VLX_TEST_SANDBOX");
        const auto closeSandbox = qScopeGuard([&] {
            if (root)
                ::chmod(sandbox.constData(), 0700);
        });
        if (root) {
            QCOMPARE(::chmod(sandbox.constData(), 0711), 0);
            QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
            program = QStringLiteral("setpriv");
            arguments = QStringList{QStringLiteral("--reuid=%1").arg(kUser), QStringLiteral("--regid=%1").arg(kUser),
                                    QStringLiteral("--clear-groups"), QStringLiteral("--"), installDeps};
        }
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), tools);
        process.setProcessEnvironment(environment);
        const int exitCode = run(process, program, arguments);
        const QByteArray output = process.readAll();
        QVERIFY2(exitCode > 0, output.constData());
        QVERIFY2(output.contains("Missing packages: build-essential cmake "), output.constData());
        QVERIFY2(output.contains("\n    su - -c " + QFile::encodeName(installDeps) + '\n'), output.constData());
        QVERIFY2(!output.contains("command not found"), output.constData());
        QVERIFY2(!output.contains("apt-get was run"), output.constData());
    }

    // The tests' run ends saying how many rows were skipped: each QtTest's
    // from its totals, also after a long output and where a failed test
    // printed a program's totals before its own, and the whole tests CTest
    // did not run. The run keeps CTest's output and exit status.
    void testRunCountsSkippedRows()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("cmake")).isEmpty())
            QSKIP("cmake is not installed (scripts/install-deps installs it)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString project = dir.filePath(QStringLiteral("project"));
        QVERIFY(QDir().mkpath(project));
        QVERIFY(writeFile(project + QStringLiteral("/CMakeLists.txt"),
                          "cmake_minimum_required(VERSION 3.16)\n"
                          "project(rows NONE)\n"
                          "enable_testing()\n"
                          "add_test(NAME long COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/long.sh)\n"
                          "add_test(NAME failing COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/failing.sh)\n"
                          "add_test(NAME clean COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/clean.sh)\n"
                          "add_test(NAME whole COMMAND sh -c \"exit 77\")\n"
                          "set_tests_properties(whole PROPERTIES SKIP_RETURN_CODE 77)\n"));
        QVERIFY(writeFile(project + QStringLiteral("/long.sh"),
                          "yes 'PASS   : TestLong::row()' | head -n 300\n"
                          "echo 'Totals: 300 passed, 0 failed, 2 skipped, 0 blacklisted, 5ms'\n"));
        QVERIFY(writeFile(project + QStringLiteral("/failing.sh"),
                          "echo 'Totals: 0 passed, 0 failed, 5 skipped, 0 blacklisted, 1ms'\n"
                          "echo 'Totals: 0 passed, 1 failed, 1 skipped, 0 blacklisted, 2ms'\n"
                          "exit 1\n"));
        QVERIFY(writeFile(project + QStringLiteral("/clean.sh"),
                          "echo 'Totals: 4 passed, 0 failed, 0 skipped, 0 blacklisted, 1ms'\n"));
        const QString build = dir.filePath(QStringLiteral("build"));
        QProcess configure;
        QVERIFY2(run(configure, QStringLiteral("cmake"), {QStringLiteral("-S"), project, QStringLiteral("-B"), build}) == 0,
                 configure.readAll().constData());

        QProcess tests;
        tests.setWorkingDirectory(build);
        const int exitCode = run(tests, script("ctest-run"), {QStringLiteral("-j2")});
        const QByteArray output = tests.readAll();
        // CTest's status when a test failed.
        QVERIFY2(exitCode == 8, output.constData());
        QVERIFY2(output.contains("The following tests FAILED:"), output.constData());
        QVERIFY2(output.contains("Skipped test rows: 3 (in 2 tests); whole tests not run: 1."), output.constData());
    }
};

QTEST_GUILESS_MAIN(TestSetupScripts)
#include "tst_setupscripts.moc"
