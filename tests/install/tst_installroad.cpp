#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "download/Download.h"
#include "download/DownloadExternal.h"
#include "install/Install.h"
#include "settings/Settings.h"
#include "setup/Setup.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/catalogue/PatchListFixture.h"
#include "support/client/ClientSetUp.h"
#include "support/http/NamedServer.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/processes/DownloaderFixture.h"
#include "support/processes/MutexHolderProcess.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/RegistryKey.h"
#include "support/torrent/TorrentSeeder.h"
#include "support/zip/ZipWriter.h"
#include "torrent/TorrentManager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <libtorrent/session.hpp>

#include <limits>
#include <memory>

using TestSupport::HttpFixtureResponse;
using TestSupport::TorrentSeeder;
using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

const QString kUninstallKey = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
const QString kFakeGame = TestSupport::TestPrograms::path(QStringLiteral("fake_game"));
const QString kFakeInstaller = TestSupport::TestPrograms::path(QStringLiteral("fake_installer"));
constexpr qint64 kMiB = 1024 * 1024;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList arguments(const QJsonObject &record)
{
    QStringList texts;
    for (const QJsonValue &value : record.value(QStringLiteral("arguments")).toArray())
        texts.append(value.toString());
    return texts;
}

// What the page sees of an install: its state changes ("from->to") and the
// signals that end its steps, in order.
class PageView final
{
public:
    PageView(Install &install, QObject *context)
    {
        QObject::connect(&install, &Install::stateChanged, context,
                         [this](QObject *, const QString &from, const QString &to) { events << from + "->" + to; });
        for (const auto &[signal, name] :
             {std::pair{&Install::installDone, "installDone"}, std::pair{&Install::gameStarted, "gameStarted"},
              std::pair{&Install::gameExited, "gameExited"}, std::pair{&Install::uninstallDone, "uninstallDone"}}) {
            const QString text = QLatin1String(name);
            QObject::connect(&install, signal, context, [this, text] { events << text; });
        }
        QObject::connect(&install, &Install::downloadFailed, context, [this] { events << "downloadFailed"; });
    }

    QStringList events;
};

} // namespace

// The install road with real peers: a torrent download from a loopback
// seeder, the installer and the game as child processes, the patch list and
// the patch from the loopback server, the uninstaller from the Uninstall key
// the installer wrote. The torrent manager keeps its fixed ports: the program
// runs in a private network, where the relay takes every name to the server.
class TestInstallRoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        QVERIFY(m_dir.isValid());
        QVERIFY(TestSupport::setUpClient(m_dir.path(), QStringLiteral("GBR_eng")));
        Settings::instance()->setPreferredInstallDir(m_dir.filePath(QStringLiteral("games")));
        QVERIFY(m_named.start());
        // The downloaded setup program is the installer stand-in itself.
        const TorrentSeeder::Files files = {{"setup.exe", fileBytes(kFakeInstaller)}};
        QVERIFY(!files.first().second.isEmpty());
        m_torrent = m_seeder.seed(m_dir.filePath("seed"), "game", files, m_named.server.url("/seed/").toString());
        m_named.server.route("/seed/game/setup.exe", HttpFixtureResponse::ok(files.first().second).honourRanges());
        m_named.server.route(QStringLiteral("/game.torrent"), HttpFixtureResponse::ok(m_torrent));
        for (const char *script : {"/start.php", "/resume.php", "/abort.php", "/end.php"})
            m_named.server.route(QLatin1String(script), HttpFixtureResponse::ok(""));
        m_seeder.connectTo(TorrentManager::instance()->session().listen_port());
        m_proxy = std::make_unique<TestSupport::ApplicationProxy>(m_named.relay->proxy());
    }

    // Detect, download, install, patch, start, exit, uninstall.
    void road()
    {
        const QString installFolder = Settings::instance()->getLocalInstallDir() + QStringLiteral("/Road Game");
        const QString gameRecord = m_dir.filePath(QStringLiteral("game.json"));
        const QString uninstallRecord = m_dir.filePath(QStringLiteral("uninstall.json"));
        // The installer ends once the test makes this file.
        const QString gate = m_dir.filePath(QStringLiteral("gate"));
        const QString uninstallKey = kUninstallKey + QStringLiteral("RoadApp\\");
        // The uninstaller takes the game's executable away.
        const QString quietUninstall = QStringLiteral("\"%1\" --record \"%2\" --remove \"%3/e\"")
                                           .arg(kFakeGame, uninstallRecord, installFolder);

        StringMultimap source;
        source.add("size", "123456");
        source.add("type", "2");
        source.add("location", "game|" + TorrentSeeder::digestOf(m_torrent).toStdString()
                                   + "|http://files.example/game.torrent");
        StringMultimap entry = TestSupport::gameEntryWithSource("Road Game", "30", source);
        entry.add("id", "road");
        // The installer writes the Uninstall key, puts the game in place and
        // writes its log, whose growth the client follows.
        for (const QString &parameter :
             {QStringLiteral("--setting"), uninstallKey + QStringLiteral("InstallLocation=") + installFolder,
              QStringLiteral("--setting"), uninstallKey + QStringLiteral("QuietUninstallString=") + quietUninstall,
              QStringLiteral("--setting"), uninstallKey + QStringLiteral("Version=10"), QStringLiteral("--copy"),
              kFakeGame + QStringLiteral("=") + installFolder + QStringLiteral("/e"), QStringLiteral("--log"),
              QStringLiteral("{logname}"), QStringLiteral("--wait-for"), gate})
            entry.add("setup_parms", parameter.toStdString());
        entry.add("exec_parms", QStringLiteral("--record \"%1\"").arg(gameRecord).toStdString());
        StringMultimap settings;
        settings.add("app_id", "RoadApp");
        entry.addChild("Settings", settings);
        QVERIFY(GameRepository::instance()->addGame(QStringLiteral("road"), entry));
        Game *game = GameRepository::instance()->findByIdentifier(QStringLiteral("road"));
        QVERIFY(game);
        const QVariantMap installation{
            {QStringLiteral("version_value"), QStringLiteral("Version")},
            {QStringLiteral("patchinfourl"), m_named.url(QStringLiteral("patches.example"), QStringLiteral("/list"))}};
        game->readFromVariantMap(QStringLiteral("road"), {{QStringLiteral("downloadsize"), 123456},
                                                          {QStringLiteral("installation"), installation}});
        m_named.server.route(QStringLiteral("/list"),
                             HttpFixtureResponse::ok(TestSupport::patchList("11", m_named.url(QStringLiteral("patches.example"),
                                                                                  QStringLiteral("/p11.zip"))
                                                                          .toString())));
        m_named.server.route(QStringLiteral("/p11.zip"),
                             HttpFixtureResponse::ok(ZipWriter::archive({ZipWriterEntry("patched.txt", "eleven")})));

        Install install(game);
        PageView page(install, this);
        QSignalSpy uninstalled(&install, &Install::uninstallDone);
        LogCapture log;
        install.initialize();
        QCOMPARE(install.getState(), Install::NONE);
        QVERIFY(!install.isInstalled());
        // No "keep waiting?" box while the test waits for the installer's
        // log: its loop would hold the test, and the gate with it, until the
        // installer's own limit, whenever the installer is slow to start.
        auto *setup = qobject_cast<Setup *>(install.getSetupQ());
        QVERIFY(setup);
        setup->setWaitQuestionForTests(std::numeric_limits<int>::max(), {});

        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, 60000);
        install.install();
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLING, 60000);
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        QTRY_VERIFY_WITH_TIMEOUT(page.events.contains(QStringLiteral("Patching->Installed")), 60000);
        QVERIFY(install.isInstalled());
        QCOMPARE(fileBytes(installFolder + QStringLiteral("/patched.txt")), QByteArray("eleven"));

        install.requestStartGame();
        QTRY_VERIFY_WITH_TIMEOUT(page.events.contains(QStringLiteral("gameExited")), 30000);
        const QJsonObject played = ProcessFixtures::readRecord(gameRecord);
        QCOMPARE(arguments(played), (QStringList{QStringLiteral("--record"), gameRecord}));
        QCOMPARE(played.value(QStringLiteral("workingDirectory")).toString(), installFolder);
        // A clean exit has the list fetched once more: its answer comes before the uninstall.
        QTRY_COMPARE_WITH_TIMEOUT(log.messages().filter(QStringLiteral("Parsing patchlist of size")).size(), 3, 30000);

        install.uninstall();
        QTRY_COMPARE_WITH_TIMEOUT(uninstalled.count(), 1, 30000);
        QCoreApplication::processEvents();
        QCOMPARE(uninstalled.count(), 1);
        QCOMPARE(arguments(ProcessFixtures::readRecord(uninstallRecord)),
                 (QStringList{QStringLiteral("--record"), uninstallRecord, QStringLiteral("--remove"),
                              installFolder + QStringLiteral("/e")}));
        // Found gone after the uninstaller's end.
        QVERIFY(!install.isInstalled());

        QCOMPARE(page.events,
                 QStringList({// the download
                              "None->Pending", "Pending->Downloading", "Downloading->Downloaded",
                              // the installer run and the patch it finds
                              "Downloaded->Pending", "Pending->Installing", "Installing->Installed",
                              "Installed->CheckingForPatch", "installDone", "CheckingForPatch->Pending",
                              "Pending->Patching", "Patching->Installed",
                              // the start after the patch check, the game's run
                              "Installed->Pending", "Pending->CheckingForPatch", "CheckingForPatch->Installed",
                              "Installed->Starting", "Starting->Started", "gameStarted", "Started->Installed",
                              "gameExited",
                              // the uninstall
                              "Installed->Uninstalling", "Uninstalling->None", "uninstallDone"}));
    }

    // A partial download found at the start is resumed at once; one whose
    // source keeps failing without progress is resumed a bounded number of
    // times, then waits for the page. A run that grew the file on disk
    // starts the count again, unless it failed as the run before it: a
    // source that fails the same way each time ends the resumptions however
    // many bytes each run adds.
    void partialDownloadAtStart_data()
    {
        QTest::addColumn<bool>("failing");
        QTest::addColumn<qint64>("growth"); // bytes each failing run adds, four times
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<int>("downloadRuns");
        const QStringList resumed{"DownloadPaused->Pending", "Pending->Downloading"};
        QTest::newRow("resumed to its end") << false << qint64(0) << resumed + QStringList{"Downloading->Downloaded"}
                                            << 1;
        // A failure the install resumes by itself is not told to the page,
        // which sees the download go on; the last is told as the install
        // waits.
        const auto failedRuns = [&resumed](int runs) {
            QStringList events = resumed;
            for (int run = 1; run < runs; ++run)
                events += resumed;
            return events + QStringList{"Downloading->DownloadFailed", "downloadFailed"};
        };
        QTest::newRow("source keeps failing") << true << qint64(0) << failedRuns(3) << 3;
        // The first failure's growth starts the count again; the same
        // failure after it does not.
        QTest::newRow("source fails but grows") << true << 64 * 1024LL << failedRuns(1 + 3) << 1 + 3;
    }

    void partialDownloadAtStart()
    {
        QFETCH(bool, failing);
        QFETCH(qint64, growth);
        QFETCH(QStringList, events);
        QFETCH(int, downloadRuns);
        const std::string name = failing ? (growth > 0 ? "growing" : "failing") : "partial";
        const QString runs = m_dir.filePath(QString::fromStdString(name) + QStringLiteral(".jsonl"));
        StringMultimap fields;
        fields.add("type", DownloadExternal::kDownloaderType);
        fields.add("primary_filename", "game.bin");
        fields.add("url", "http://127.0.0.1:9/part0");
        fields.add("fixture_record", runs.toStdString());
        // Failing: nothing more to write, or a little in each run, and the
        // downloader fails all the same.
        fields.add("fixture_size", std::to_string(failing ? kMiB + kMiB / 2 + 4 * growth : 2 * kMiB));
        if (failing)
            fields.add("fixture_exit_download", "1");
        if (growth > 0)
            fields.add("fixture_grow", std::to_string(growth));
        QVERIFY(DownloadExternal::addSource(name + "_source", fields));
        StringMultimap source;
        source.add("size", "123456");
        source.add("type", "3");
        source.add("location", name + "_source");
        StringMultimap entry = TestSupport::gameEntryWithSource("Game " + name, "30", source);
        entry.add("id", name);
        Game game;
        game.readFromGameList(QString::fromStdString(name), entry);
        Install install(&game);

        // Where the downloader keeps its file: a download made once tells.
        QVERIFY(install.createAndInitDownload());
        const QString primary = qobject_cast<Download *>(install.getDownloadQ())->getDestFileName();
        install.deleteAndCleanupDownload();
        QVERIFY(QDir().mkpath(QFileInfo(primary).absolutePath()));
        QFile partial(primary);
        QVERIFY(partial.open(QIODevice::WriteOnly));
        QCOMPARE(partial.write(QByteArray(kMiB + kMiB / 2, 'x')), kMiB + kMiB / 2);
        partial.close();

        PageView page(install, this);
        install.initialize();
        // The paused state is written without a signal; the resumption's come first.
        QVERIFY(!page.events.isEmpty());
        QCOMPARE(page.events.first(), QStringLiteral("DownloadPaused->Pending"));
        QTRY_COMPARE_WITH_TIMEOUT(page.events, events, 60000);
        QVERIFY(DownloaderFixture::waitForRuns(runs, downloadRuns));
        QTest::qWait(1000);
        QCOMPARE(page.events, events);
        int started = 0;
        for (const QJsonObject &run : DownloaderFixture::runs(runs))
            started += run.value(QStringLiteral("verb")).toString() == QLatin1String("download");
        QCOMPARE(started, downloadRuns);
        if (failing) {
            QCOMPARE(install.getState(), Install::DOWNLOADPAUSED);
            QCOMPARE(QFileInfo(primary).size(), kMiB + kMiB / 2 + 4 * growth);
            // The page's resumption runs the downloader again.
            QVERIFY(install.resumeDownload());
            QTRY_COMPARE_WITH_TIMEOUT(page.events.size(), events.size() + 4, 60000);
            QCOMPARE(page.events.mid(events.size()),
                     QStringList({"DownloadPaused->Pending", "Pending->Downloading", "Downloading->DownloadFailed",
                                  "downloadFailed"}));
            QCOMPARE(install.getState(), Install::DOWNLOADPAUSED);
        } else {
            QCOMPARE(QFileInfo(primary).size(), 2 * kMiB);
        }
    }

    // A game that holds its named mutex: started by the client, the process
    // and the watcher both see it run and one start and one end are
    // announced; started elsewhere, the watcher alone follows it.
    void gameHoldingItsMutex()
    {
        const QString folder = m_dir.filePath(QStringLiteral("Mutex Game"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(kFakeGame, folder + QStringLiteral("/e")));
        const QString key = kUninstallKey + QStringLiteral("MutexApp");
        QVERIFY(TestSupport::writeRegistryValue(key, QStringLiteral("InstallLocation"), folder));
        QVERIFY(TestSupport::writeRegistryValue(key, QStringLiteral("QuietUninstallString"), kFakeGame));
        // The game ends once the test makes this file.
        const QString gate = m_dir.filePath(QStringLiteral("mutex gate"));
        const QString mutexName = MutexHolderProcess::testName();

        StringMultimap entry = TestSupport::minimalGameEntry("Mutex Game");
        entry.add("id", "mutexgame");
        entry.add("exec_parms", QStringLiteral("--wait-for \"%1\" --exit 1").arg(gate).toStdString());
        StringMultimap settings;
        settings.add("app_id", "MutexApp");
        settings.add("app_mutex", mutexName.toStdString());
        entry.addChild("Settings", settings);
        Game game;
        game.readFromGameList(QStringLiteral("mutexgame"), entry);
        TestSupport::giveEmptyPatchList(game);
        Install install(&game);
        install.initialize();
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);

        PageView page(install, this);
        LogCapture log;
        install.requestStartGame();
        QTRY_VERIFY_WITH_TIMEOUT(page.events.contains(QStringLiteral("gameStarted")), 30000);
        MutexHolderProcess holder(mutexName);
        QVERIFY(holder.start());
        // Several tests of the watcher, each finding the game running.
        QTest::qWait(1500);
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        QTRY_VERIFY_WITH_TIMEOUT(page.events.contains(QStringLiteral("gameExited")), 30000);
        QVERIFY(holder.quit());
        QTest::qWait(1500);
        QCOMPARE(page.events, QStringList({"Installed->Pending", "Pending->CheckingForPatch", "CheckingForPatch->Installed",
                                           "Installed->Starting", "Starting->Started", "gameStarted",
                                           "Started->Installed", "gameExited"}));
        QCOMPARE(log.messages().count(QStringLiteral("Game started")), 1);
        QCOMPARE(log.messages().count(QStringLiteral("Game exited")), 1);

        page.events.clear();
        MutexHolderProcess elsewhere(mutexName);
        QVERIFY(elsewhere.start());
        QTRY_COMPARE_WITH_TIMEOUT(page.events, QStringList({"Installed->Started", "gameStarted"}), 15000);
        QVERIFY(elsewhere.quit());
        QTRY_COMPARE_WITH_TIMEOUT(page.events,
                                  QStringList({"Installed->Started", "gameStarted", "Started->Installed", "gameExited"}),
                                  15000);
    }

private:
    QTemporaryDir m_dir;
    TestSupport::NamedServer m_named;
    TorrentSeeder m_seeder;
    QByteArray m_torrent;
    std::unique_ptr<TestSupport::ApplicationProxy> m_proxy;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(TestInstallRoad)
#include "tst_installroad.moc"
