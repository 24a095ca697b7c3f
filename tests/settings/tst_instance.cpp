/*
 * Checks that a client finds the mutex held while another one runs, that the mutex becomes free
 * however the holder ends, and that a restarting client hands over to a launcher program. The
 * clients are child processes: ClientStart keeps one alive and reports its setMutex result, while
 * runRestart() waits for one to end and the launcher leaves a JSON record of what it saw. Several
 * cases finish by starting one more client, whose "true" proves the mutex is free. The machine
 * store tells a client where the launcher is, so it must be written and synced before that client
 * starts.
 */
#include "platform/RegistryStore.h"
#include "platform/RuntimeFolder.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/LineProcess.h"
#include "support/registry/ClientRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

using ClientRegistry::machineStore;

namespace {

const QString kClient = TestSupport::TestPrograms::path(QStringLiteral("instance_client"));
const QString kLauncher = TestSupport::TestPrograms::path(QStringLiteral("fake_launcher"));
// An upper limit in milliseconds, not a fixed delay: the waits return as soon as the process or
// file is ready.
constexpr int kWaitMs = 10000;

// One start of the client that checks for a running client
// ("instance_client hold"), alive until quit or killed.
class ClientStart final
{
public:
    explicit ClientStart(const QStringList &options = {})
    {
        m_process.start(kClient, QStringList{QStringLiteral("hold")} + options);
    }
    ClientStart(const ClientStart &) = delete;
    ClientStart &operator=(const ClientStart &) = delete;

    // The result of setMutex ("true"/"false"); empty when the start gave none.
    QString result() { return field(QStringLiteral("setMutex")); }
    pid_t child() { return pid_t(field(QStringLiteral("child")).toLongLong()); }

    bool send(const QByteArray &command, const QByteArray &answer) { return m_process.send(command, answer); }
    bool quit() { return m_process.quit(); }
    bool kill() { return m_process.kill(); }

private:
    // The first call reads one line from the client and keeps its fields, so result() and child()
    // can be asked in either order and repeatedly without reading on. A name that is not in the
    // line gives an empty string.
    QString field(const QString &name)
    {
        if (m_fields.isEmpty())
            m_fields = LineProcess::fields(QString::fromUtf8(m_process.readLine()).split(QLatin1Char(' ')));
        return m_fields.value(name);
    }

    LineProcess m_process;
    QHash<QString, QString> m_fields;
};

// A restart run ("instance_client restart") of the given client program:
// whether it ended normally after its event loop, and the launcher's record.
struct RestartRun
{
    // The defaults describe a program that did not start, which is how runRestart() returns in
    // that case.
    bool loopEnded = false;
    qint64 clientPid = 0;
    QString recordPath;
};

RestartRun runRestart(const QString &client, const QString &recordPath, const QStringList &options)
{
    RestartRun run;
    run.recordPath = recordPath;
    QProcess process;
    // Starts from the full system environment and adds the record path, so the launcher can
    // inherit it through the client that starts it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VLX_LAUNCHER_RECORD"), recordPath);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(client, QStringList{QStringLiteral("restart")} + options);
    if (!process.waitForStarted(kWaitMs))
        return run;
    // Taken before the wait, because processId() returns 0 once the process has ended.
    run.clientPid = process.processId();
    // An exit code of 0 is not enough: the line in the output tells a client that came out of its
    // event loop from one that left earlier.
    run.loopEnded = process.waitForFinished(kWaitMs) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0
                    && process.readAllStandardOutput().contains("event loop ended\n");
    return run;
}

// A missing file or invalid JSON gives an empty object instead of an error, so callers first wait
// for the file to exist.
QJsonObject readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. The pid must be
// positive, since 0 and negative numbers address process groups. A process that has ended but has
// not been reaped still counts as alive.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

// Settings::instance() makes this process a further client beside its children. Cases that call
// setMutex() here therefore also call releaseMutex(), or a mutex left held would disturb the cases
// after them.
class TestInstance : public QObject
{
    Q_OBJECT

private slots:
    // If this fails, Qt Test runs none of the test functions.
    void initTestCase()
    {
        ClientStartup::applyIdentity();
        QVERIFY(ClientStartup::initCrypto());
    }

    // Without this, the InstallDir set by one case or row would still lead the clients of the next
    // to a launcher folder that is gone.
    void init()
    {
        machineStore().remove(QString());
        machineStore().sync();
    }

    void secondStartFindsTheMutexHeld()
    {
        ClientStart first;
        QCOMPARE(first.result(), QStringLiteral("true"));
        ClientStart second;
        QCOMPARE(second.result(), QStringLiteral("false"));

        // A third start, in this process, says why it gives up; it neither
        // takes the mutex over nor keeps it alive once it lets go.
        LogCapture log;
        QCOMPARE(Settings::instance()->setMutex(false), false);
        QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("Already running, aborting start")));
        Settings::instance()->releaseMutex();
        // Once both clients have quit, only something left behind in this process could make the
        // next start report "false".
        QVERIFY(first.quit());
        QVERIFY(second.quit());
        ClientStart next;
        QCOMPARE(next.result(), QStringLiteral("true"));
    }

    void exitIfRunningEndsTheSecondStart()
    {
        ClientStart first;
        QCOMPARE(first.result(), QStringLiteral("true"));
        // A plain QProcess, because this client is expected to end by itself, with nothing to
        // answer or quit.
        QProcess second;
        second.start(kClient, {QStringLiteral("hold"), QStringLiteral("--exit-if-running")});
        QVERIFY(second.waitForFinished(kWaitMs));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // No output at all shows that it ended before printing the setMutex line that a held
        // client reports.
        QCOMPARE(second.readAllStandardOutput(), QByteArray());
    }

    void mutexFreeOnceTheHolderLetsGo_data()
    {
        // SIGKILL leaves the holder no chance to clean up, so that row shows the mutex does not
        // depend on an orderly exit. In the release row the first client is still running when the
        // next one starts.
        QTest::addColumn<QString>("how");
        QTest::newRow("normal exit") << "quit";
        QTest::newRow("SIGKILL") << "kill";
        QTest::newRow("releaseMutex, still running") << "release";
    }
    void mutexFreeOnceTheHolderLetsGo()
    {
        QFETCH(QString, how);
        ClientStart first;
        QCOMPARE(first.result(), QStringLiteral("true"));
        if (how == QLatin1String("quit"))
            QVERIFY(first.quit());
        else if (how == QLatin1String("kill"))
            QVERIFY(first.kill());
        else
            QVERIFY(first.send("release", "released"));
        ClientStart next;
        QCOMPARE(next.result(), QStringLiteral("true"));
    }

    void childOfTheHolderDoesNotKeepTheMutex()
    {
        ClientStart first({QStringLiteral("--spawn-child")});
        QCOMPARE(first.result(), QStringLiteral("true"));
        const pid_t child = first.child();
        // child() gives 0 when the client reported none, and kill() with 0 would signal this
        // test's own process group.
        QVERIFY(child > 0);
        // The child outlives its killed parent, so it has to be ended here, also when a check
        // below returns early.
        const auto endChild = qScopeGuard([child] { ::kill(child, SIGKILL); });
        QVERIFY(first.kill());
        // The case only proves something while the child is alive: with both processes gone the
        // mutex would be free anyway.
        QVERIFY(processAlive(child));
        ClientStart next;
        QCOMPARE(next.result(), QStringLiteral("true"));
    }

    // A client that cannot mark itself still starts, but says so.
    void unusableRuntimeFolderStillStarts()
    {
        const QString folder = Platform::RuntimeFolder::path();
        const QFile::Permissions mode = QFile::permissions(folder);
        // Read and enter rights for others are what make the folder unusable, for example 0705
        // instead of 0700.
        QVERIFY(QFile::setPermissions(folder, mode | QFile::ReadOther | QFile::ExeOther));
        // Puts the old mode back even when a check fails, since the later cases need a usable
        // folder.
        const auto restoreMode = qScopeGuard([&] { QFile::setPermissions(folder, mode); });
        LogCapture log;
        QCOMPARE(Settings::instance()->setMutex(false), true);
        Settings::instance()->releaseMutex();
        // Exactly one error is expected for the whole pair of calls, so releaseMutex() must not
        // add a second one.
        QCOMPARE(log.leveledMessages(QStringLiteral("Settings")).filter(QStringLiteral("ERROR ")).size(), 1);
    }

    void restartHandsOverToTheLauncher_data()
    {
        QTest::addColumn<QString>("launcherPlace");
        QTest::addColumn<bool>("setMutexFirst");
        QTest::newRow("beside the client") << "beside" << true;
        // A path with blanks would fall apart if the launcher were started from a command line
        // split at blanks.
        QTest::newRow("InstallDir with blanks") << "installDir" << true;
        QTest::newRow("without setMutex") << "installDir" << false;
    }
    void restartHandsOverToTheLauncher()
    {
        QFETCH(QString, launcherPlace);
        QFETCH(bool, setMutexFirst);
        QTemporaryDir dir;
        QString client = kClient;
        QString launcher;
        if (launcherPlace == QLatin1String("beside")) {
            // The client's own folder: a copy of the client with the launcher.
            const QString folder = dir.filePath(QStringLiteral("client"));
            QVERIFY(QDir().mkpath(folder));
            client = folder + QStringLiteral("/instance_client");
            // A copy, not a link: on Linux a program's own path has its links resolved, so a
            // linked client would appear to lie in the original folder.
            QVERIFY(QFile::copy(kClient, client));
            launcher = folder + QStringLiteral("/VelmorineLive");
        } else {
            const QString installDir = dir.filePath(QStringLiteral("Velmorine Live Install"));
            QVERIFY(QDir().mkpath(installDir));
            machineStore().setValue(QStringLiteral("InstallDir"), installDir);
            machineStore().sync();
            launcher = installDir + QStringLiteral("/VelmorineLive");
        }
        QVERIFY(QFile::link(kLauncher, launcher));

        const QStringList options = setMutexFirst ? QStringList{QStringLiteral("--set-mutex")} : QStringList();
        const RestartRun run = runRestart(client, dir.filePath(QStringLiteral("launcher.json")), options);
        QVERIFY(run.loopEnded);
        // The launcher runs on its own and may write its record only after the client has ended,
        // hence the polling.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(run.recordPath), kWaitMs);
        const QJsonObject record = readRecord(run.recordPath);
        const qint64 launcherPid = record.value(QStringLiteral("pid")).toVariant().toLongLong();
        const auto endLauncher = qScopeGuard([launcherPid] { ::kill(pid_t(launcherPid), SIGKILL); });
        // launcher is the path of the link, not of its target, so this also proves which of the
        // two places the client used.
        QCOMPARE(record.value(QStringLiteral("program")).toString(), launcher);
        QCOMPARE(record.value(QStringLiteral("arguments")).toArray(), QJsonArray());
        // This is what the launcher itself found: the mutex has to be free by the time it looks,
        // while the start at the end only shows that it is free later.
        QVERIFY(record.value(QStringLiteral("clientMutexFree")).toBool());
        // Detached: not the client's child, and still running after the client ended.
        QVERIFY(record.value(QStringLiteral("parentPid")).toVariant().toLongLong() != run.clientPid);
        QVERIFY(processAlive(launcherPid));
        ClientStart next;
        QCOMPARE(next.result(), QStringLiteral("true"));
    }

    void restartWithoutLauncherStillQuits()
    {
        QTemporaryDir dir;
        // This folder is never created, so there is no launcher to start. The record path lies in
        // dir, which does exist, so a missing record is not due to a missing folder.
        machineStore().setValue(QStringLiteral("InstallDir"), dir.filePath(QStringLiteral("gone")));
        machineStore().sync();
        const RestartRun run = runRestart(kClient, dir.filePath(QStringLiteral("launcher.json")),
                                          {QStringLiteral("--set-mutex")});
        QVERIFY(run.loopEnded);
        QVERIFY(!QFile::exists(run.recordPath));
        ClientStart next;
        QCOMPARE(next.result(), QStringLiteral("true"));
    }

    // The launcher may start the next client before this one has shut down:
    // what the next client reads must already be written when it starts.
    void restartWritesStateBeforeTheHandOver_data()
    {
        // Each row gives the options that make the client set some state, the key it must be
        // stored under and its text. "P2PDown=5" becomes the value 5 under
        // FrontEndSettings/P2PDown, and the cookie gains the domain and path of its stored form.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("front-end state set just before")
            << QStringList{"--fe-state", "P2PDown=5"} << "FrontEndSettings/P2PDown" << "5";
        QTest::newRow("cookie of the page")
            << QStringList{"--cookie", "sid=42"} << "MainWindow/cookies_contentHTML"
            << "sid=42; domain=localhost; path=/\n";
    }
    void restartWritesStateBeforeTheHandOver()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        machineStore().setValue(QStringLiteral("InstallDir"), dir.path());
        machineStore().sync();
        QVERIFY(QFile::link(kLauncher, dir.filePath(QStringLiteral("VelmorineLive"))));
        // The slow shutdown widens the gap between hand-over and exit, so state saved only while
        // the client ends would come too late for the launcher's record.
        const RestartRun run = runRestart(kClient, dir.filePath(QStringLiteral("launcher.json")),
                                          options + QStringList{QStringLiteral("--set-mutex"),
                                                                QStringLiteral("--slow-shutdown")});
        QVERIFY(run.loopEnded);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(run.recordPath), kWaitMs);
        const QJsonObject record = readRecord(run.recordPath);
        ::kill(pid_t(record.value(QStringLiteral("pid")).toVariant().toLongLong()), SIGKILL);
        // Compares the settings as the launcher saw them. Reading the store here, after the client
        // has ended, would let a late write pass unnoticed.
        QCOMPARE(record.value(QStringLiteral("settings")).toObject().value(key).toString(), expected);
    }
};

QTEST_MAIN(TestInstance)
#include "tst_instance.moc"
