/*
 * Runs an Install against a game made of a registry key and a temporary folder, covering start
 * requests, checks that must change nothing, and a patch from a loopback server. The fixture
 * writes the folder's path into the same key that the game's list entry names, which is how an
 * initialized install finds the game. Tests build the Game first, then the Install that refers to
 * it, and attach a recorder that turns signals into one ordered list of texts. Expected sequences
 * are compared with that list, so a new or reordered signal shows up as a failure here.
 */
#include "catalogue/Game.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "network/HttpAuthHosts.h"
#include "platform/RegistryStore.h"
#include "records/StringMultimap.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/catalogue/PatchListFixture.h"
#include "support/client/ClientSetUp.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"
#include "support/registry/RegistryKey.h"
#include "support/zip/ZipWriter.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using TestSupport::HttpFixtureResponse;
using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

// Shared by writeValue() and the "reg_bases" field in gameWith(): both have to name the same key,
// or the game would not see the values a test writes.
const QString kGameKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Org\\RunGame");

// QVERIFY returns from the function it stands in, so a failed write marks the test as failed but
// the caller carries on with its next line.
void writeValue(const QString &name, const QVariant &value)
{
    QVERIFY(TestSupport::writeRegistryValue(kGameKey, name, value));
}

// A game found through its own key: "Path" names the folder, "e" the executable.
std::unique_ptr<Game> gameWith(const QStringList &execParameters, const QVariantMap &installation = {},
                               const QString &setupUrl = QString(), const QStringList &setupParameters = {})
{
    StringMultimap source;
    source.add("size", "1");
    source.add("type", "5");
    // Without a URL the source has no "location" field at all, rather than an empty one.
    if (!setupUrl.isEmpty())
        source.add("location", setupUrl.toStdString());
    // The title "Run Game" is part of the error texts expected in gameRun_data(), such as
    // "the_game_Run Game_crashed", so the two have to change together.
    StringMultimap entry = TestSupport::gameEntryWithSource("Run Game", "120", source);
    for (const QString &parameter : setupParameters)
        entry.add("setup_parms", parameter.toStdString());
    entry.add("id", "rungame");
    entry.add("reg_bases", kGameKey.toStdString());
    entry.add("reg_instdir_keys", "Path");
    // Repeated adds under one key keep the earlier values and their order: "--run-ms 200" and
    // "--exit 0" both reach the game, in that sequence.
    for (const QString &parameter : execParameters)
        entry.add("exec_parms", parameter.toStdString());
    auto game = std::make_unique<Game>();
    game->readFromGameList(QStringLiteral("rungame"), entry);
    // An empty map skips this second read and leaves the game as the list entry described it.
    if (!installation.isEmpty())
        game->readFromVariantMap(QStringLiteral("rungame"), {{QStringLiteral("installation"), installation}});
    return game;
}

// The page's view of the install: state changes and signals, in order.
QStringList *recordEvents(Install &install, QObject *context)
{
    // The caller owns the list and has to delete it; the tests do so through a unique_ptr. The
    // lambdas hold only the bare pointer, so no signal may arrive once the list is freed.
    auto *events = new QStringList;
    QObject::connect(&install, &Install::stateChanged, context,
                     [events](QObject *, const QString &from, const QString &to) { *events << from + "->" + to; });
    QObject::connect(&install, &Install::gameStarted, context, [events] { *events << "gameStarted"; });
    QObject::connect(&install, &Install::gameExited, context, [events] { *events << "gameExited"; });
    QObject::connect(&install, &Install::error, context, [events](const QString &text) { *events << "error " + text; });
    QObject::connect(&install, &Install::installStarted, context, [events] { *events << "installStarted"; });
    QObject::connect(&install, &Install::installDone, context, [events] { *events << "installDone"; });
    QObject::connect(&install, &Install::requestShowWindow, context, [events] { *events << "requestShowWindow"; });
    QObject::connect(&install, &Install::trayMessage, context,
                     [events](const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon, int ms) {
                         *events << QStringLiteral("tray %1|%2|%3|%4").arg(title, text).arg(int(icon)).arg(ms);
                     });
    return events;
}

// A list with a single patch; the tests vary just its version and the address of its archive.
QByteArray patchList(const QString &version, const QString &url)
{
    return TestSupport::patchListText({{version, QStringLiteral("0"), url}});
}

} // namespace

// Qt Test calls initTestCase() once, then init() and cleanup() around each test and each data row,
// so the rows of gameRun() share neither registry values nor a game folder.
class TestInstallRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
    }

    void init()
    {
        // Clearing comes before writeValue() below, which would otherwise lose the "Path" it has
        // just written.
        QVERIFY(ClientRegistry::clearAll());
        // Has to exist before gameFolder() is called, since that dereferences the pointer.
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        writeValue(QStringLiteral("Path"), gameFolder());
        QVERIFY(QDir().mkpath(gameFolder()));
    }

    void cleanup()
    {
        // The repository is a singleton that outlives the test, so its downloads are dropped here,
        // before the folder goes. The test's own Game and Install are already destroyed by now.
        DownloadRepository::instance()->deleteAll();
        m_folder.reset();
    }

    // The whole road from a request to the game's end, with what the game got.
    void gameRun_data()
    {
        QTest::addColumn<QStringList>("execParameters");
        QTest::addColumn<QString>("executable"); // "game", "text" (not runnable) or "" (missing)
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("arguments");

        // Every row begins with these three changes: a start request goes through a patch check
        // before the game is launched.
        const QStringList request{"Installed->Pending", "Pending->CheckingForPatch", "CheckingForPatch->Installed"};
        QTest::newRow("exit 0") << QStringList{"--run-ms 200", "--exit 0"} << "game"
                                << request + QStringList{"Installed->Starting", "Starting->Started", "gameStarted",
                                                         "Started->Installed", "gameExited"}
                                << QStringList{"--run-ms", "200", "--exit", "0"};
        // Same events as for exit 0: a non-zero exit code alone is not reported as an error.
        QTest::newRow("exit 1") << QStringList{"--exit 1"} << "game"
                                << request + QStringList{"Installed->Starting", "Starting->Started", "gameStarted",
                                                         "Started->Installed", "gameExited"}
                                << QStringList{"--exit", "1"};
        // The run ends as usual and the error follows "gameExited".
        QTest::newRow("crash") << QStringList{"--crash"} << "game"
                               << request + QStringList{"Installed->Starting", "Starting->Started", "gameStarted",
                                                        "Started->Installed", "gameExited",
                                                        "error the_game_Run Game_crashed"}
                               << QStringList{"--crash"};
        // The file exists but cannot be run, so "gameExited" arrives without a "gameStarted"
        // before it.
        QTest::newRow("no start") << QStringList{} << "text"
                                  << request + QStringList{"Installed->Starting", "Starting->Installed", "gameExited",
                                                           "error the_game_Run Game_failed_to_start"}
                                  << QStringList{};
        // Here the state ends in StartFailed and no "gameExited" is sent. {E} stands for the
        // executable's path, unknown at this point because init() makes the folder only after the
        // rows are built.
        QTest::newRow("executable missing") << QStringList{} << ""
                                            << request + QStringList{"Installed->Starting", "Starting->StartFailed",
                                                                     "error game_executable_not_found_{E}"}
                                            << QStringList{};
    }

    void gameRun()
    {
        QFETCH(QStringList, execParameters);
        QFETCH(QString, executable);
        QFETCH(QStringList, events);
        QFETCH(QStringList, arguments);
        const QString path = gameFolder() + QStringLiteral("/e");
        const QString record = m_folder->filePath(QStringLiteral("record.json"));
        if (executable == QLatin1String("game"))
            QVERIFY(QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("fake_game")), path));
        else
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        // The parameter is unquoted and gets split at spaces, as "--exit 0" becomes two arguments.
        // The record therefore lies beside the game folder, whose own name has a space.
        if (executable == QLatin1String("game"))
            execParameters << QStringLiteral("--record ") + record;
        for (QString &event : events)
            event.replace(QStringLiteral("{E}"), path);

        const auto game = gameWith(execParameters);
        TestSupport::giveEmptyPatchList(*game);
        Install install(game.get());
        install.initialize();
        // The check is already under way when initialize() returns. Waiting for INSTALLED keeps
        // its state changes out of the list recorded below.
        QCOMPARE(install.getState(), Install::CHECKINGFORPATCH);
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
        // The file had to be there for the game to be found installed; it is taken away only now,
        // so that the start itself meets the missing executable.
        if (executable.isEmpty())
            QVERIFY(QFile::remove(path));
        const std::unique_ptr<QStringList> seen(recordEvents(install, this));
        LogCapture log;
        install.requestStartGame();
        QTRY_COMPARE_WITH_TIMEOUT(*seen, events, 20000);
        // The wait above ends at the first match, so a surplus signal could still follow; the
        // second comparison catches one that comes shortly after.
        QTest::qWait(50);
        QCOMPARE(*seen, events);
        if (executable == QLatin1String("game")) {
            const QJsonObject written = ProcessFixtures::readRecord(record);
            QStringList got;
            for (const auto &value : written.value(QStringLiteral("arguments")).toArray())
                got << value.toString();
            QCOMPARE(got, arguments + QStringList({"--record", record}));
            QCOMPARE(written.value(QStringLiteral("workingDirectory")).toString(), gameFolder());
        }
        const QStringList lines = log.leveledMessages(QStringLiteral("Install"));
        if (executable == QLatin1String("game"))
            QVERIFY(lines.contains(QStringLiteral("INFO Starting game: ") + path));
        if (executable == QLatin1String("text"))
            QVERIFY(lines.contains(QStringLiteral("ERROR Game crashed/failed to start. Error code: 0")));
    }

    // A request needs the game installed and no request pending.
    void requestConditions()
    {
        const auto game = gameWith({});
        Install install(game.get());
        const std::unique_ptr<QStringList> seen(recordEvents(install, this));
        install.requestStartGame();
        QVERIFY(seen->isEmpty());
        install.initialize();
        install.setState(Install::PENDING);
        // Drops whatever initialize() and setState() recorded, so that an empty list speaks for
        // the second request alone.
        seen->clear();
        install.requestStartGame();
        QVERIFY(seen->isEmpty());
    }

    // An install whose patch list cannot be set up (it was never found
    // installed) gets no check: it neither stays in the check for good nor
    // shows a game as installed that is not.
    void checkWithoutPatchListChangesNothing()
    {
        // With the folder and executable in place the game could be found; the state stays NONE
        // because initialize() is never called.
        QVERIFY(QFile(gameFolder() + QStringLiteral("/e")).open(QIODevice::WriteOnly));
        const auto game = gameWith({});
        Install install(game.get());
        QVERIFY(!install.initPatchInfo());
        const std::unique_ptr<QStringList> seen(recordEvents(install, this));
        install.checkForPatches();
        QVERIFY(seen->isEmpty());
        QCOMPARE(install.getState(), Install::NONE);
    }

    // The list served by the loopback server: a failed fetch, then a patch
    // that is applied, with the values read from the game's key.
    void patching()
    {
        TestSupport::HttpFixtureServer server;
        QVERIFY(server.listen());
        HttpAuthHosts::instance().allow(server.url());
        ClientRegistry::machineStore().setValue(QStringLiteral("HttpAuthUser"), QStringLiteral("u"));
        ClientRegistry::machineStore().setValue(QStringLiteral("HttpAuthPassword"), QStringLiteral("p"));
        ClientRegistry::machineStore().sync();
        // With the setting gone, the true found at the end must have been written during this
        // test.
        ClientRegistry::userStore().remove(QStringLiteral("MainApp/ShouldAutoPatchGames"));
        ClientRegistry::userStore().sync();
        // Lower than the 11 offered further down, which is what makes that patch apply.
        writeValue(QStringLiteral("Version"), 10);
        // 65616, beyond the largest port number, 65535; its low 16 bits are 80.
        writeValue(QStringLiteral("Port"), 65536 + 80);

        // The first two entries give names of registry values, not the values: "Version" leads to
        // the 10 written above.
        const QVariantMap installation{{QStringLiteral("version_value"), QStringLiteral("Version")},
                                       {QStringLiteral("patchport_value"), QStringLiteral("Port")},
                                       {QStringLiteral("patchinfourl"), server.url("/list").toString()}};
        QVERIFY(QFile(gameFolder() + QStringLiteral("/e")).open(QIODevice::WriteOnly));
        const auto game = gameWith({}, installation);
        Install install(game.get());
        install.initialize();
        LogCapture log;
        QVERIFY(install.initPatchInfo());
        QVERIFY(install.initPatchInfo()); // a second call connects nothing twice
        const std::unique_ptr<QStringList> seen(recordEvents(install, this));

        // No list: the check fails and a requested start stays requested.
        install.setState(Install::PENDING);
        // Forgets the change to PENDING, so the expected list starts with the check.
        seen->clear();
        install.checkForPatches();
        // The list's fetcher reports its failure, then its text: one failed().
        const QStringList failed{"Pending->CheckingForPatch", "CheckingForPatch->PatchFailed", "PatchFailed->Installed",
                                 "error content_not_found_url_" + server.url("/list").toString()};
        // A failed check falls back to Installed, and the next check accordingly starts from
        // there.
        QTRY_COMPARE_WITH_TIMEOUT(*seen, failed, 20000);

        // A patch to 11: patched at once, the setting written true.
        server.route(QStringLiteral("/list"), HttpFixtureResponse::ok(patchList("11", server.url("/p11.zip").toString())));
        // The path has to match the address given in the list above. The archive's one file is
        // looked for in the game folder at the end.
        server.route(QStringLiteral("/p11.zip"),
                     HttpFixtureResponse::ok(ZipWriter::archive({ZipWriterEntry("patched.txt", "eleven")})));
        seen->clear();
        install.checkForPatches();
        QTRY_VERIFY_WITH_TIMEOUT(seen->contains(QStringLiteral("Patching->Installed")), 30000);
        // Keeps the state changes and leaves out other signals, whose place among them is not
        // fixed here.
        QCOMPARE(seen->filter(QStringLiteral("->")),
                 QStringList({"Installed->CheckingForPatch", "CheckingForPatch->Pending", "Pending->Patching",
                              "Patching->Installed"}));
        // Read from the store's file, so a value held only in memory would not pass.
        QCOMPARE(ClientRegistry::diskValue(ClientRegistry::userStore().fileName(),
                                           QStringLiteral("MainApp/ShouldAutoPatchGames")).toBool(), true);
        QTRY_COMPARE(QFile(gameFolder() + QStringLiteral("/patched.txt")).exists(), true);
        // Tray entries carry their title and text after the word "tray"; joining the list allows a
        // search within entries, where the list's own contains() matches whole ones.
        QVERIFY(!seen->join('|').contains(QStringLiteral("tray")));
        QVERIFY(log.messages().contains(QStringLiteral("Install::onPatchingDone done")));
    }

private:
    // The space in the name puts the registry value, the launch and the working directory to the
    // test with a path that needs care.
    QString gameFolder() const { return m_folder->filePath(QStringLiteral("Game Folder")); }

    // Holds the client's set-up for the whole run, while m_folder is replaced for each test.
    QTemporaryDir m_workDir;
    std::unique_ptr<QTemporaryDir> m_folder;
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it, or its meta-object code would be missing at link time.
QTEST_MAIN(TestInstallRun)
#include "tst_installrun.moc"
