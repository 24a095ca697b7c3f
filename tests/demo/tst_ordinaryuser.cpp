#include "platform/ProgramNames.h"
#include "support/base/AclEntries.h"
#include "support/demo/DemoPublisher.h"
#include "support/demo/DemoSandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::DemoPublisher;
using namespace TestSupport::DemoSandbox;

namespace {

// The ordinary user: no account of the machine's has this id, and the test
// changes no user database.
constexpr uid_t kUser = 40000;
// The whole road took minutes on a loaded machine in the other demo tests.
constexpr int kRoadMs = 600000;
constexpr int kProcessMs = 60000;

QString runScript()
{
    return QStringLiteral(VLX_SOURCE_DIR "/scripts/run");
}

// The command run as the ordinary user (group of his own, no other groups)
// in a process group of its own, with the umask given.
QStringList asUser(const QString &umask, const QStringList &command)
{
    return QStringList{QStringLiteral("--reuid=%1").arg(kUser), QStringLiteral("--regid=%1").arg(kUser),
                       QStringLiteral("--clear-groups"), QStringLiteral("--"), QStringLiteral("setsid"),
                       QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("umask \"$0\" && exec \"$@\""), umask}
           + command;
}

} // namespace

// The README's first command as most users meet it: `scripts/run` by a user
// who is not root, which puts him in a user namespace of his own, where the
// system's folders show as the overflow id's. The page lists the games, and
// one downloads, installs and plays, its setup and game started by the
// client in that namespace, unless another account may write in the games
// folder. The user's own folder holds the demo; the build is read where it
// lies.
class TestOrdinaryUser final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the test makes its ordinary user and needs root");
        for (const QString &tool : {QStringLiteral("setpriv"), QStringLiteral("xvfb-run")}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(tool + QStringLiteral(" is not installed")));
        }
        if (QProcess::execute(QStringLiteral("setpriv"),
                              asUser(QStringLiteral("022"), {QStringLiteral("unshare"), QStringLiteral("--map-root-user"),
                                                             QStringLiteral("true")}))
            != 0)
            QSKIP("this machine gives no user namespace to a user who is not root");
        // A checkout in a folder others may not enter cannot be run by them.
        if (QProcess::execute(QStringLiteral("setpriv"),
                              asUser(QStringLiteral("022"), {QStringLiteral("test"), QStringLiteral("-x"),
                                                             QStringLiteral(VLX_BINARY_DIR "/bin/VelmorineLive")}))
            != 0)
            QSKIP("the build is out of reach of other users");
    }

    void demoRoad_data()
    {
        QTest::addColumn<QString>("umask");
        // The games folder shared with another account by ACL entries, which
        // the user's namespace does not map: the game is not started.
        QTest::addColumn<bool>("sharedGames");
        QTest::newRow("umask 002") << "002" << false;
        QTest::newRow("umask 022") << "022" << false;
        QTest::newRow("games folder shared by ACL") << "022" << true;
    }

    void demoRoad()
    {
        QFETCH(QString, umask);
        QFETCH(bool, sharedGames);
        // The user reaches his folder as he reaches his home: through
        // folders of the superuser's that he may enter.
        const QByteArray sandbox = qgetenv("VLX_TEST_SANDBOX");
        QCOMPARE(::chmod(sandbox.constData(), 0711), 0);
        const auto closeSandbox = qScopeGuard([&sandbox] { ::chmod(sandbox.constData(), 0700); });
        QTemporaryDir top;
        QVERIFY(top.isValid());
        QCOMPARE(::chmod(QFile::encodeName(top.path()).constData(), 0711), 0);
        const QString home = top.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkdir(home));
        QCOMPARE(::chown(QFile::encodeName(home).constData(), kUser, kUser), 0);
        QCOMPARE(::chmod(QFile::encodeName(home).constData(), 0700), 0);
        const QString demo = home + QStringLiteral("/demo");
        const QString clientLog = demo + QStringLiteral("/install/vlx_client.log");
        if (sharedGames) {
            const QString games = demo + QStringLiteral("/install/Games");
            QVERIFY(QDir().mkpath(games));
            for (const QString &folder : {demo, demo + QStringLiteral("/install"), games})
                QCOMPARE(::chown(QFile::encodeName(folder).constData(), kUser, kUser), 0);
            VLX_SET_ACL((QStringList{QStringLiteral("-m"), QStringLiteral("u:40002:rwx,d:u:40002:rwx"), games}));
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("XAUTHORITY"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("VLX_BUILD_DIR"), QStringLiteral(VLX_BINARY_DIR));
        environment.insert(QStringLiteral("VLX_DEMO_DIR"), demo);
        QProcess run;
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.setStandardOutputFile(top.filePath(QStringLiteral("run.log")));
        run.start(QStringLiteral("setpriv"),
                  asUser(umask, {runScript(), QStringLiteral("--no-build"), QString(), QStringLiteral("-start"),
                                 DemoPublisher::kExternalGame}));
        QVERIFY(run.waitForStarted(kProcessMs));
        // Whatever fails, nothing of the run outlives the row: the demo's
        // process namespace ends with its first process.
        const auto endRun = qScopeGuard([&run] {
            if (run.state() != QProcess::NotRunning) {
                ::kill(-pid_t(run.processId()), SIGKILL);
                run.waitForFinished(kProcessMs);
            }
        });
        const auto said = [&] {
            return QStringLiteral("scripts/run said:\n%1\nThe client logged:\n%2")
                .arg(QString::fromLocal8Bit(fileContent(top.filePath(QStringLiteral("run.log")))),
                     logMessages(clientLog).join(QLatin1Char('\n')));
        };

        if (sharedGames) {
            const auto refused = [&] {
                return !logMessages(clientLog)
                            .filter(QStringLiteral("an ACL entry lets user 4294967295 write in it and this user "
                                                   "namespace does not map that user"))
                            .filter(QStringLiteral("Game not started: "))
                            .isEmpty();
            };
            const QString started = QStringLiteral("Install %1 game started").arg(DemoPublisher::kExternalGame);
            QTRY_VERIFY2_WITH_TIMEOUT(refused() || logMessages(clientLog).contains(started)
                                          || run.state() == QProcess::NotRunning,
                                      qPrintable(said()), kRoadMs);
            QVERIFY2(refused(), qPrintable(said()));
            QVERIFY2(!logMessages(clientLog).contains(started), qPrintable(said()));
        } else {
            const QString played = QStringLiteral("Install %1 state Started -> Installed").arg(DemoPublisher::kExternalGame);
            QTRY_VERIFY2_WITH_TIMEOUT(logMessages(clientLog).contains(played) || run.state() == QProcess::NotRunning,
                                      qPrintable(said()), kRoadMs);
            QVERIFY2(logMessages(clientLog).contains(played), qPrintable(said()));
            for (const QString &game : {DemoPublisher::kExternalGame, DemoPublisher::kTorrentGame})
                QVERIFY2(!logMessages(clientLog).filter(QStringLiteral("Page lists %1 in state ").arg(game)).isEmpty(),
                         qPrintable(said()));
            QVERIFY2(inOrder(logMessages(clientLog),
                             {QStringLiteral("Install %1 state Pending -> Downloading").arg(DemoPublisher::kExternalGame),
                              QStringLiteral("Install %1 game started").arg(DemoPublisher::kExternalGame), played}),
                     qPrintable(said()));
            // The demo's files were made with the user's umask.
            QCOMPARE(bool(QFileInfo(demo + QStringLiteral("/install")).permissions() & QFile::WriteGroup),
                     umask == QLatin1String("002"));
        }

        // The demo lasts as long as its client: ended by the system's
        // request, it takes the demo with it. (Its server checks fork it.)
        const QString client = demo + QStringLiteral("/install/") + Platform::ProgramNames::client();
        const QList<qint64> clients = programsRunning(client);
        QVERIFY2(clients.size() == 1, qPrintable(describeProcesses(processesRunning(client))));
        QCOMPARE(::kill(pid_t(clients.first()), SIGTERM), 0);
        QVERIFY2(run.waitForFinished(kProcessMs), qPrintable(said()));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOrdinaryUser)
#include "tst_ordinaryuser.moc"
