#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/types.h>

namespace {

// A small target of the tree, with generated sources of its own.
const char kSmallTarget[] = "vlx_support_sandbox_check";
// A target whose build lasts long enough to be interrupted.
const char kLargeTarget[] = "vlx_platform";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size()
           && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The developer's loop: a second scripts/build of a target that is up to
// date configures nothing, installs nothing and keeps Qt's generated
// sources, and an interrupted first build keeps its generated sources at the
// next start. The tools scripts/build calls are seen through stand-ins that
// note each call and run the real tool.
class TestBuildScript final : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(path(QStringLiteral("tools"))));
        for (const QString &tool : {QStringLiteral("cmake"), QStringLiteral("apt-get"), QStringLiteral("dpkg-query")}) {
            const QString real = QStandardPaths::findExecutable(tool);
            if (real.isEmpty())
                QSKIP(qPrintable(tool + QStringLiteral(" is not installed (scripts/install-deps installs it)")));
            const QString script = QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\nexec '%3' \"$@\"\n")
                                       .arg(tool, path(QStringLiteral("calls.txt")), real);
            QVERIFY(writeFile(path(QStringLiteral("tools/")) + tool, script.toUtf8()));
        }
    }

    void upToDateBuildConfiguresNothing()
    {
        QCOMPARE(build(kSmallTarget), 0);
        const QString generated = autogenFolder(QStringLiteral("tests/support/vlx_support_sandbox_check_autogen"));
        QVERIFY2(QFileInfo(generated).isDir(), qPrintable(generated));
        QVERIFY(writeFile(generated + QStringLiteral("/kept"), "kept"));
        QVERIFY(QFile::remove(path(QStringLiteral("calls.txt"))));

        QCOMPARE(build(kSmallTarget), 0);
        const QList<QByteArray> calls = readFile(path(QStringLiteral("calls.txt"))).split('\n');
        for (const QByteArray &call : calls) {
            QVERIFY2(!call.startsWith("cmake -S"), call.constData());
            QVERIFY2(!call.startsWith("apt-get"), call.constData());
        }
        // The packages are asked for in one query.
        int queries = 0;
        for (const QByteArray &call : calls)
            queries += call.startsWith("dpkg-query") ? 1 : 0;
        QCOMPARE(queries, 1);
        QVERIFY(QFileInfo::exists(generated + QStringLiteral("/kept")));
    }

    void interruptedFirstBuildKeepsGeneratedSources()
    {
        // The first build into an empty folder, ended once a target's
        // sources have been generated (the compiler then still has minutes
        // of work).
        QProcess first;
        startBuild(first, kLargeTarget);
        QString generated;
        QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning || !(generated = firstGeneratedSource()).isEmpty(),
                                 600000);
        QVERIFY2(first.state() != QProcess::NotRunning, "the build ended before it could be interrupted");
        QCOMPARE(::kill(-pid_t(first.processId()), SIGKILL), 0);
        QVERIFY(first.waitForFinished(60000));
        QVERIFY(writeFile(QFileInfo(generated).path() + QStringLiteral("/kept"), "kept"));

        QCOMPARE(build(kSmallTarget), 0);
        QVERIFY2(QFileInfo::exists(QFileInfo(generated).path() + QStringLiteral("/kept")), qPrintable(generated));
    }

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QString autogenFolder(const QString &relative) const { return path(QStringLiteral("build/")) + relative; }

    // scripts/build of the tree into build/ of the test's folder, in a
    // process group of its own, with the stand-ins first on the path.
    void startBuild(QProcess &process, const char *target) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"),
                           path(QStringLiteral("tools")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("VLX_BUILD_DIR"), path(QStringLiteral("build")));
        environment.insert(QStringLiteral("VLX_JOBS"), QStringLiteral("2"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(path(QStringLiteral("build-output.txt")), QIODevice::Append);
        process.start(QStringLiteral("setsid"),
                      {QStringLiteral(VLX_SOURCE_DIR "/scripts/build"), QString::fromLatin1(target)});
    }

    int build(const char *target) const
    {
        QProcess process;
        startBuild(process, target);
        if (!process.waitForFinished(1200000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    // A moc compilation unit that a build has generated, or none yet.
    QString firstGeneratedSource() const
    {
        QDirIterator it(path(QStringLiteral("build")), {QStringLiteral("mocs_compilation.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(TestBuildScript)
#include "tst_buildscript.moc"
