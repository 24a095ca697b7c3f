#include "platform/ProgramNames.h"
#include "support/base/TestSandbox.h"
#include "support/demo/DemoPublisher.h"
#include "support/demo/DemoSandbox.h"
#include "support/http/PrivateNetwork.h"
#include "support/registry/RegistryKey.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>

using TestSupport::DemoPublisher;
using TestSupport::PrivateNetwork;
using namespace TestSupport::DemoSandbox;
namespace DemoSandbox = TestSupport::DemoSandbox;

namespace {

constexpr int kRounds = 20;
// The game's files arrive in about this many seconds.
constexpr int kDownloadSeconds = 2;
// The installer's pause between its log lines and the uninstaller's run:
// each lasts about a second, long enough for a kill to land in it.
constexpr int kInstallerStepMs = 200;
constexpr int kUninstallMs = 1000;
// A kill of the client lands anywhere from its start to past the uninstall.
constexpr int kLatestKillMs = 8000;
constexpr int kRoadMs = 180000;
constexpr int kProcessMs = 60000;
// A start that goes on shows its window; one that found the instance mutex
// held says so in its log and ends without one. This limit only catches a
// start that hangs: on a loaded or sanitized machine the window of a start
// that goes on took more than 10 s.
constexpr int kWindowMs = 120000;
// The downloader and any copy of the client end with their client: the
// downloader saves its records first, and a copy between fork and exec runs
// its handler to end; on a loaded or sanitized machine both took over a
// second. The limit catches one that lives on.
constexpr int kChildGoneMs = 10000;
// A child's kill lands within this much of its life, the client's after it
// within the second span; a child that the road does not reach within the
// third leaves the round to the client's kill.
constexpr int kLatestChildKillMs = 1000;
constexpr int kLatestClientKillMs = 2000;
constexpr int kChildAwaitedMs = 30000;
// The client learns that a killed child ended (over 10 s under the
// sanitizers on a loaded machine).
constexpr int kChildEndHeardMs = 30000;

// What a round kills first: the client, or one of the children it runs
// (then the client after it).
enum class Target { Client, Downloader, Installer, Uninstaller };

const char *targetName(Target target)
{
    switch (target) {
    case Target::Downloader:
        return "downloader";
    case Target::Installer:
        return "installer";
    case Target::Uninstaller:
        return "uninstaller";
    case Target::Client:
        break;
    }
    return "client";
}

// What a state line "<from> -> <to>" changes to.
QString stateReached(const QString &change)
{
    return change.section(QStringLiteral(" -> "), 1);
}

} // namespace

// The client, or a child it runs (downloader, installer, uninstaller) and
// then the client, killed with SIGKILL at a random moment of its road
// (download, install, patch, game start, uninstall: the page uninstalls each
// game after it ran) and started again, round after round, against the local
// publisher with a paced game. Every start shows its window; the client hears
// of a killed child and its state tells what is on disk; neither its
// downloader nor a copy of the client outlives it; the last run ends with the
// game installed from the publisher's bytes and nothing left behind, and its
// uninstall takes the game's files and key. The seed is printed;
// VLX_KILLRUN_SEED repeats a run.
class TestKillRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        QVERIFY(m_dir.isValid());
        prepareInstallation();

        DemoPublisher::Options options;
        options.folder = m_dir.filePath(QStringLiteral("publisher"));
        options.gameRunMs = 200;
        options.installerStepMs = kInstallerStepMs;
        options.uninstallMs = kUninstallMs;
        options.bytesPerSecond = qMax<qint64>(1, (DemoPublisher::payload(DemoPublisher::kInstallerFile).size()
                                                  + DemoPublisher::payload(DemoPublisher::kGameFile).size())
                                                     / kDownloadSeconds);
        m_publisher = std::make_unique<DemoPublisher>(options);
        QVERIFY2(m_publisher->start(), qPrintable(m_publisher->errorText()));

        bool given = false;
        const quint32 seed = qEnvironmentVariable("VLX_KILLRUN_SEED").toUInt(&given);
        m_seed = given ? seed : QRandomGenerator::global()->generate();
        m_random.seed(m_seed);
        qInfo("Kill-run seed %u (VLX_KILLRUN_SEED repeats it)", m_seed);
    }
    // Each row starts without the games, their downloads and the page's
    // uninstall, whatever an earlier row left.
    void init()
    {
        m_publisher->setUninstallAfterPlay(false);
        QVERIFY(TestSupport::TestSandbox::removeFolder(downloadFolder()));
        for (const QString &game : {DemoPublisher::kExternalGame, DemoPublisher::kTorrentGame}) {
            removeGame(game);
            if (QTest::currentTestFailed())
                return;
        }
    }
    void cleanup() { endAll(m_client); }

    void killedAndRestarted_data()
    {
        QTest::addColumn<QString>("game");
        QTest::addColumn<QString>("title");
        QTest::newRow("external download") << DemoPublisher::kExternalGame << "Demo Game over HTTP";
        QTest::newRow("torrent") << DemoPublisher::kTorrentGame << "Demo Game over BitTorrent";
    }
    void killedAndRestarted()
    {
        QFETCH(QString, game);
        QFETCH(QString, title);
        QList<Target> targets{Target::Client, Target::Installer, Target::Uninstaller};
        if (game == DemoPublisher::kExternalGame)
            targets << Target::Downloader;
        m_publisher->setUninstallAfterPlay(true);
        for (int round = 1; round <= kRounds; ++round) {
            const Target target = targets.at(int(m_random.bounded(quint32(targets.size()))));
            startClient(game);
            QElapsedTimer clock;
            clock.start();
            QString what;
            if (target == Target::Client)
                clientRound(round, clock, &what);
            else
                childRound(game, round, target, &what);
            if (QTest::currentTestFailed())
                return;
            // Each round as it ends: a later failure names its round.
            qInfo("%s round %d: %s after %lld ms (%s)", qPrintable(game), round, qPrintable(what),
                  qint64(clock.elapsed()), qPrintable(lastState(game)));
            ::kill(pid_t(m_client.processId()), SIGKILL);
            QVERIFY(m_client.waitForFinished(kProcessMs));
            QTRY_VERIFY2_WITH_TIMEOUT(outlivingTheClient().isEmpty(),
                                      qPrintable(QStringLiteral("round %1: outlived the killed client:\n%2")
                                                     .arg(round)
                                                     .arg(describeProcesses(outlivingTheClient()))),
                                      kChildGoneMs);
            reapOrphans();
        }

        // An installer or uninstaller that outlived the last killed client
        // (as it may) ends first: the last run checks the files it leaves.
        QTRY_VERIFY2_WITH_TIMEOUT((reapOrphans(), liveProcesses().isEmpty()),
                                  qPrintable(describeProcesses(liveProcesses())), kRoadMs);

        // The last run, one round more, goes its whole road and keeps the game.
        m_publisher->setUninstallAfterPlay(false);
        startClient(game);
        awaitWindow(kRounds + 1);
        if (QTest::currentTestFailed())
            return;
        awaitState(game, QStringLiteral("Started -> Installed"));
        if (QTest::currentTestFailed())
            return;

        const QString key = DemoPublisher::uninstallKey(game);
        const QString folder = installFolder(game);
        QVERIFY(folder.endsWith(QLatin1Char('/') + title));
        QCOMPARE(TestSupport::readRegistryValue(key, QStringLiteral("Version")).toInt(), DemoPublisher::kPatchVersion);
        QCOMPARE(fileContent(folder + QLatin1Char('/') + DemoPublisher::kPatchedFile), QByteArray("patched to version 2\n"));
        QVERIFY(fileContent(folder + QLatin1Char('/') + DemoPublisher::kExecutable)
                == DemoPublisher::payload(DemoPublisher::kGameFile));
        // The remover's pass takes the finished download away, and what
        // killed runs left behind is gone.
        QTRY_VERIFY2_WITH_TIMEOUT(leftOver(folder).isEmpty(), qPrintable(leftOver(folder).join('\n')), kProcessMs);
        QTRY_VERIFY2_WITH_TIMEOUT(temporaryFiles(folder).isEmpty(), qPrintable(temporaryFiles(folder).join('\n')),
                                  kProcessMs);
        // The page heard of no error of the install ("Install <game> error:
        // ...", a warning).
        QVERIFY2(logMessagesAt(clientLog(), QStringLiteral("WARN")).filter(QStringLiteral("Install ")).isEmpty(),
                 qPrintable(runLog()));

        // Played once more, the game is uninstalled: its files and key go,
        // and no copy of it is left anywhere.
        ::kill(pid_t(m_client.processId()), SIGKILL);
        QVERIFY(m_client.waitForFinished(kProcessMs));
        m_publisher->setUninstallAfterPlay(true);
        startClient(game);
        awaitState(game, QStringLiteral("Uninstalling -> None"));
        if (QTest::currentTestFailed())
            return;
        checkGameRemoved(game, folder);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(leftOver(QString()).isEmpty(), qPrintable(leftOver(QString()).join('\n')), kProcessMs);
    }

    // What the page was asked survives a restart: a client asked to download,
    // install and start a game is killed mid-download and started again
    // without a request; the resumed download goes on to the install and the
    // game's start. On the way the client's standard error carries no
    // warning of the page's log texts. Last: it slows the publisher down.
    void restartMidDownloadGoesOnToInstalled_data()
    {
        QTest::addColumn<QString>("game");
        QTest::newRow("external download") << DemoPublisher::kExternalGame;
        QTest::newRow("torrent") << DemoPublisher::kTorrentGame;
    }
    void restartMidDownloadGoesOnToInstalled()
    {
        QFETCH(QString, game);
        if (!m_slowPublisher) {
            m_publisher.reset();
            DemoPublisher::Options options;
            options.folder = m_dir.filePath(QStringLiteral("slow publisher"));
            options.gameRunMs = 200;
            options.bytesPerSecond = qMax<qint64>(1, (DemoPublisher::payload(DemoPublisher::kInstallerFile).size()
                                                      + DemoPublisher::payload(DemoPublisher::kGameFile).size())
                                                         / kSlowDownloadSeconds);
            m_publisher = std::make_unique<DemoPublisher>(options);
            QVERIFY2(m_publisher->start(), qPrintable(m_publisher->errorText()));
            m_slowPublisher = true;
        }
        const QString errors = m_dir.filePath(QStringLiteral("client errors.log"));
        startClient(game, QStringLiteral("start"), errors);
        awaitState(game, QStringLiteral("Pending -> Downloading"));
        if (QTest::currentTestFailed())
            return;
        // Into the download, and past the page's store of its request, which
        // the engine writes within a second.
        QTest::qWait(kStoredMs);
        QVERIFY2(lastState(game) == QStringLiteral("Pending -> Downloading"), qPrintable(runLog()));
        ::kill(pid_t(m_client.processId()), SIGKILL);
        QVERIFY(m_client.waitForFinished(kProcessMs));
        QTRY_VERIFY_WITH_TIMEOUT((reapOrphans(), outlivingTheClient().isEmpty()), kProcessMs);

        startClient(game, QString(), errors);
        awaitState(game, QStringLiteral("Started -> Installed"));
        if (QTest::currentTestFailed())
            return;
        const QString prefix = QStringLiteral("Install %1 state ").arg(game);
        QStringList road;
        for (const QString &message : logMessages())
            if (message.startsWith(prefix))
                road << message.mid(prefix.size());
        QVERIFY2(inOrder(road, {"Downloading -> Downloaded", "Downloaded -> Pending", "Installed -> Starting",
                                "Started -> Installed"}),
                 qPrintable(road.join('\n')));
        QVERIFY2(!fileContent(errors).contains("QString::arg"), fileContent(errors).constData());
    }

private:
    static constexpr int kSlowDownloadSeconds = 30;
    static constexpr int kStoredMs = 2000;

    QString clientLog() const { return m_install + QStringLiteral("/vlx_client.log"); }

    void prepareInstallation()
    {
        m_install = DemoSandbox::prepareInstallation(m_dir.filePath(QStringLiteral("install")), {Platform::ProgramNames::client(), QStringLiteral("Hydrafetch")});
    }

    // The client as the launcher starts it for a game, or without a game's
    // action when it is empty; its standard error to the file when one is
    // named (appended), else to the test's.
    void startClient(const QString &game, const QString &action = QStringLiteral("start"),
                     const QString &errors = QString())
    {
        reapOrphans();
        // Each start writes its log afresh.
        QFile::remove(clientLog());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_client.setProcessEnvironment(environment);
        if (errors.isEmpty())
            m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        else
            m_client.setStandardErrorFile(errors, QIODevice::Append);
        m_client.setStandardOutputFile(QProcess::nullDevice());
        QStringList arguments{QStringLiteral("/noautopatch")};
        if (!action.isEmpty())
            arguments << QLatin1Char('/') + action << game;
        m_client.start(m_install + QLatin1Char('/') + Platform::ProgramNames::client(), arguments);
        QVERIFY(m_client.waitForStarted(kProcessMs));
    }

    bool clientRuns() const { return m_client.state() != QProcess::NotRunning; }
    // The client logs its working folder once its window shows.
    bool windowShown() const { return !logMessages().filter(QStringLiteral("Working dir: ")).isEmpty(); }

    // The client found another holding the instance mutex: it shows no
    // window and ends.
    bool tookForSecond() const { return !logMessages().filter(QStringLiteral("setMutex returned false")).isEmpty(); }

    // Every start after a kill goes on and shows its window, however long a
    // busy machine makes it take.
    void awaitWindow(int round)
    {
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(windowShown() || tookForSecond() || !clientRuns(), kWindowMs);
        QVERIFY2(windowShown(),
                 qPrintable(QStringLiteral("round %1: the client showed no window\n%2").arg(round).arg(runLog())));
        qInfo("round %d: window shown after %lld ms", round, qint64(clock.elapsed()));
    }

    // Lets the client run until the clock reaches delayMs; it must not end
    // meanwhile (`failure` and the log's end say so).
    void runOn(const QElapsedTimer &clock, int delayMs, const QString &failure)
    {
        while (clock.elapsed() < delayMs && clientRuns())
            QTest::qWait(20);
        QVERIFY2(clientRuns(), qPrintable(failure + QLatin1Char('\n') + runLog()));
    }

    // Waits until the game's install reaches the state change or the client
    // ends; the change must have come.
    void awaitState(const QString &game, const QString &change)
    {
        QTRY_VERIFY_WITH_TIMEOUT(lastState(game) == change || !clientRuns(), kRoadMs);
        QVERIFY2(lastState(game) == change, qPrintable(runLog()));
    }

    // Waits a random time within kLatestKillMs of the client's start.
    void clientRound(int round, const QElapsedTimer &sinceStart, QString *killed)
    {
        const int delayMs = int(m_random.bounded(kLatestKillMs));
        awaitWindow(round);
        runOn(sinceStart, delayMs, QStringLiteral("round %1: the client ended").arg(round));
        *killed = QStringLiteral("client");
    }

    // Kills the child at a random moment of its life once the road reaches
    // it, checks that the client hears of its end, and leaves the client to
    // its kill a random time later.
    void childRound(const QString &game, int round, Target target, QString *killed)
    {
        awaitWindow(round);
        QElapsedTimer clock;
        clock.start();
        qint64 child = 0;
        while (!(child = childNamed(childProgram(target))) && clientRuns()
               && lastState(game) != QStringLiteral("Uninstalling -> None") && clock.elapsed() < kChildAwaitedMs)
            QTest::qWait(10);
        if (child == 0) {
            *killed = QStringLiteral("client (no %1 ran)").arg(targetName(target));
            return;
        }
        QTest::qWait(int(m_random.bounded(kLatestChildKillMs)));
        const QString before = lastState(game);
        const bool alive = stateAndParent(child).first != 'Z' && ::kill(pid_t(child), SIGKILL) == 0;
        *killed = QStringLiteral("%1 %2 in %3, then the client")
                      .arg(targetName(target), alive ? QStringLiteral("killed") : QStringLiteral("had ended"), before);
        QVERIFY2(clientRuns(), qPrintable(QStringLiteral("round %1: the client ended with its %2\n%3")
                                              .arg(round).arg(targetName(target)).arg(runLog())));
        if (target == Target::Installer || target == Target::Uninstaller)
            checkChildEndHeard(game, round, target);
        const int delayMs = int(m_random.bounded(kLatestClientKillMs));
        clock.restart();
        runOn(clock, delayMs, QStringLiteral("round %1: the client ended after its %2").arg(round).arg(targetName(target)));
    }

    // The install leaves the state of its installer's or uninstaller's run,
    // without a click on a box first; after an uninstaller it says
    // "Installed" exactly when the game is still there.
    void checkChildEndHeard(const QString &game, int round, Target target)
    {
        const QStringList running = target == Target::Installer
                                        ? QStringList{QStringLiteral("Pending"), QStringLiteral("Installing")}
                                        : QStringList{QStringLiteral("Uninstalling")};
        QTRY_VERIFY2_WITH_TIMEOUT(!running.contains(stateReached(lastState(game))),
                                  qPrintable(QStringLiteral("round %1: the killed %2's end was not heard\n%3")
                                                 .arg(round).arg(targetName(target)).arg(runLog())),
                                  kChildEndHeardMs);
        if (target == Target::Uninstaller) {
            QVERIFY2((stateReached(lastState(game)) == QStringLiteral("Installed")) == installedOnDisk(game),
                     qPrintable(QStringLiteral("round %1: state %2 after the killed uninstaller, the game %3 on disk\n%4")
                                    .arg(round)
                                    .arg(lastState(game), installedOnDisk(game) ? QStringLiteral("still") : QStringLiteral("no longer"),
                                         runLog())));
        }
    }

    // The file name the child's program runs from: the installer from the
    // download, the uninstaller the installer put into the game's folder.
    static QString childProgram(Target child)
    {
        if (child == Target::Downloader)
            return QStringLiteral("Hydrafetch");
        return child == Target::Installer ? DemoPublisher::kInstallerFile : DemoPublisher::kUninstaller;
    }

    // A live child of the client running the program of this file name (an
    // earlier client's uninstaller may still be at work).
    qint64 childNamed(const QString &fileName) const
    {
        for (qint64 pid : liveProcesses()) {
            if (stateAndParent(pid).second == m_client.processId()
                && QFileInfo(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget()).fileName() == fileName)
                return pid;
        }
        return 0;
    }

    // The downloader and every copy of the client, also one forked and not
    // yet another program.
    QList<qint64> outlivingTheClient() const
    {
        return processesRunning(m_install + QStringLiteral("/Hydrafetch"))
               + processesRunning(m_install + QLatin1Char('/') + Platform::ProgramNames::client());
    }

    // What detection needs: the key's folder with the game's executable in it.
    static bool installedOnDisk(const QString &game)
    {
        const QString folder = installFolder(game);
        return !folder.isEmpty() && QFileInfo::exists(folder + QLatin1Char('/') + DemoPublisher::kExecutable);
    }

    // This run's messages of the client's log.
    QStringList logMessages() const { return DemoSandbox::logMessages(clientLog()); }
    // The end of this run's road for a failure's text, which has little room:
    // the page's lines, the install states and the warnings and errors, with
    // their levels.
    QString runLog() const
    {
        QStringList road;
        for (const LogLine &line : logLines(clientLog())) {
            if (line.message.startsWith(QLatin1String("Install ")) || line.message.startsWith(QLatin1String("Page "))
                || line.level == QLatin1String("WARN") || line.level == QLatin1String("ERROR"))
                road << line.level + QLatin1Char(' ') + line.message.left(160);
        }
        return road.mid(qMax(0, road.size() - 8)).join(QLatin1Char('\n'));
    }

    QString lastState(const QString &game) const
    {
        const QString prefix = QStringLiteral("Install %1 state ").arg(game);
        const QStringList states = logMessages().filter(prefix);
        return states.isEmpty() ? QStringLiteral("not begun") : states.last().mid(states.last().indexOf(prefix) + prefix.size());
    }

    // Copies of the game's download and patch anywhere outside the game's
    // folder (none when it is empty) and the publisher's.
    QStringList leftOver(const QString &gameFolder) const
    {
        const QStringList names{DemoPublisher::kGameFile + QLatin1Char('*'), DemoPublisher::kInstallerFile + QLatin1Char('*'),
                                QStringLiteral("DemoTorrent*"), QStringLiteral("*DemoPatch.zip*"), QStringLiteral("*.prepatch")};
        QStringList kept{QDir(m_dir.filePath(QStringLiteral("publisher"))).canonicalPath() + QLatin1Char('/')};
        if (!gameFolder.isEmpty() && QFileInfo::exists(gameFolder))
            kept << QDir(gameFolder).canonicalPath() + QLatin1Char('/');
        QStringList found;
        for (const QString &root : {m_dir.path(), QDir::homePath(), QDir::tempPath()}) {
            QDirIterator files(root, names, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = QFileInfo(files.next()).canonicalFilePath();
                const bool inKept = std::any_of(kept.cbegin(), kept.cend(),
                                                [&](const QString &folder) { return file.startsWith(folder); });
                if (!inKept && !found.contains(file))
                    found << file;
            }
        }
        return found;
    }

    // Temporary files of downloads, patches and unpacking inside the game's folder.
    static QStringList temporaryFiles(const QString &gameFolder)
    {
        QStringList found;
        QDirIterator files(gameFolder, {QStringLiteral("*.tmp"), QStringLiteral("*.prepatch"), QStringLiteral("*.part")},
                           QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext())
            found << files.next();
        return found;
    }

    QTemporaryDir m_dir;
    QString m_install;
    QProcess m_client;
    bool m_slowPublisher = false;
    quint32 m_seed = 0;
    QRandomGenerator m_random;
    std::unique_ptr<DemoPublisher> m_publisher;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!PrivateNetwork::inside() && PrivateNetwork::available())
        return PrivateNetwork::rerunInside(app, PrivateNetwork::Scope::NetworkMountsAndProcesses);
    TestKillRun test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_killrun.moc"
