#include "platform/ProgramNames.h"
#include "support/demo/DemoPublisher.h"
#include "support/demo/DemoSandbox.h"
#include "support/http/PrivateNetwork.h"
#include "support/registry/RegistryKey.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>

#include <csignal>

using TestSupport::DemoPublisher;
using TestSupport::PrivateNetwork;
using namespace TestSupport::DemoSandbox;
namespace DemoSandbox = TestSupport::DemoSandbox;

namespace {

constexpr int kRounds = 20;
// The game's files arrive in about this many seconds.
constexpr int kDownloadSeconds = 2;
// A kill lands anywhere from the client's start to past the game's start.
constexpr int kLatestKillMs = 9000;
constexpr int kRoadMs = 180000;
constexpr int kProcessMs = 60000;
// The downloader ends with its client.
constexpr int kChildGoneMs = 1000;

} // namespace

// The client killed with SIGKILL at a random moment of its road (download,
// install, patch, game start) and started again, round after round, against
// the local publisher with a paced game: its downloader never outlives it,
// and the last run ends with the game installed from the publisher's bytes
// and no download left behind. The seed is printed; VLX_KILLRUN_SEED repeats
// a run.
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
    void cleanup()
    {
        if (m_client.state() != QProcess::NotRunning) {
            m_client.kill();
            m_client.waitForFinished(kProcessMs);
        }
        for (qint64 pid : otherProcesses())
            ::kill(pid_t(pid), SIGKILL);
        reapOrphans();
    }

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
        const QString downloader = m_install + QStringLiteral("/Hydrafetch");
        QStringList killedIn;
        for (int round = 1; round <= kRounds; ++round) {
            const int delayMs = int(m_random.bounded(kLatestKillMs));
            startClient(game);
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < delayMs && m_client.state() != QProcess::NotRunning)
                QTest::qWait(20);
            QVERIFY2(m_client.state() != QProcess::NotRunning, qPrintable(runLog()));
            const QString state = lastState(game);
            ::kill(pid_t(m_client.processId()), SIGKILL);
            QVERIFY(m_client.waitForFinished(kProcessMs));
            killedIn << QStringLiteral("%1 ms (%2)").arg(delayMs).arg(state);
            QTRY_VERIFY2_WITH_TIMEOUT(processesRunning(downloader).isEmpty(),
                                      qPrintable(QStringLiteral("round %1: the downloader outlived its client").arg(round)),
                                      kChildGoneMs);
            reapOrphans();
        }
        qInfo("%s killed after: %s", qPrintable(game), qPrintable(killedIn.join(QStringLiteral(", "))));

        // The last run goes its whole road.
        startClient(game);
        const auto reached = [&] {
            return lastState(game) == QStringLiteral("Started -> Installed") || m_client.state() == QProcess::NotRunning;
        };
        QTRY_VERIFY_WITH_TIMEOUT(reached(), kRoadMs);
        QVERIFY2(lastState(game) == QStringLiteral("Started -> Installed"), qPrintable(runLog()));

        const QString key = DemoPublisher::uninstallKey(game);
        const QString folder = TestSupport::readRegistryValue(key, QStringLiteral("InstallLocation")).toString();
        QVERIFY(folder.endsWith(QLatin1Char('/') + title));
        QCOMPARE(TestSupport::readRegistryValue(key, QStringLiteral("Version")).toInt(), DemoPublisher::kPatchVersion);
        QCOMPARE(fileContent(folder + QLatin1Char('/') + DemoPublisher::kPatchedFile), QByteArray("patched to version 2\n"));
        QVERIFY(fileContent(folder + QLatin1Char('/') + DemoPublisher::kExecutable)
                == DemoPublisher::payload(DemoPublisher::kGameFile));
        // The remover's pass takes the finished download away.
        QTRY_VERIFY2_WITH_TIMEOUT(leftOver(folder).isEmpty(), qPrintable(leftOver(folder).join('\n')), kProcessMs);
        QVERIFY2(logMessages().filter(QStringLiteral("WARN")).filter(QStringLiteral("Install ")).isEmpty(),
                 qPrintable(runLog()));
    }

private:
    QString clientLog() const { return m_install + QStringLiteral("/vlx_client.log"); }

    void prepareInstallation()
    {
        m_install = DemoSandbox::prepareInstallation(m_dir.filePath(QStringLiteral("install")), {Platform::ProgramNames::client(), QStringLiteral("Hydrafetch")});
    }

    // The client as the launcher starts it for a game.
    void startClient(const QString &game)
    {
        reapOrphans();
        // Each start writes its log afresh.
        QFile::remove(clientLog());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_client.setProcessEnvironment(environment);
        m_client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_client.setStandardOutputFile(QProcess::nullDevice());
        m_client.start(m_install + QLatin1Char('/') + Platform::ProgramNames::client(),
                       {QStringLiteral("/noautopatch"), QStringLiteral("/start"), game});
        QVERIFY(m_client.waitForStarted(kProcessMs));
    }

    // This run's messages of the client's log, without the layout's prefix.
    QStringList logMessages() const
    {
        QStringList messages;
        for (const QString &line : QString::fromUtf8(fileContent(clientLog())).split(QLatin1Char('\n'))) {
            const int at = line.indexOf(QLatin1String("##]  "));
            if (at >= 0)
                messages << line.mid(at + 5);
        }
        return messages;
    }
    QString runLog() const { return logMessages().join(QLatin1Char('\n')); }

    QString lastState(const QString &game) const
    {
        const QString prefix = QStringLiteral("Install %1 state ").arg(game);
        const QStringList states = logMessages().filter(prefix);
        return states.isEmpty() ? QStringLiteral("not begun") : states.last().mid(states.last().indexOf(prefix) + prefix.size());
    }

    // Copies of the game's download anywhere outside the game's folder and the publisher's.
    QStringList leftOver(const QString &gameFolder) const
    {
        const QStringList names{DemoPublisher::kGameFile, DemoPublisher::kInstallerFile, QStringLiteral("DemoTorrent*"),
                                QStringLiteral("DemoPatch.zip")};
        QStringList found;
        for (const QString &root : {m_dir.path(), QDir::homePath(), QDir::tempPath()}) {
            QDirIterator files(root, names, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                const QString file = QFileInfo(files.next()).canonicalFilePath();
                if (!file.startsWith(QDir(gameFolder).canonicalPath() + QLatin1Char('/'))
                    && !file.startsWith(QDir(m_dir.filePath(QStringLiteral("publisher"))).canonicalPath() + QLatin1Char('/'))
                    && !found.contains(file))
                    found << file;
            }
        }
        return found;
    }

    QTemporaryDir m_dir;
    QString m_install;
    QProcess m_client;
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
