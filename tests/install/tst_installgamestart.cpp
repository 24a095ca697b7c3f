/*
 * Takes a requested game start from the click to the game's end and compares the state changes,
 * signals and log lines on the way with expected lists. Each test describes a game with gameWith,
 * hands it to an Install, brings that to INSTALLED with initialized, and only then attaches its
 * recorders, so the first patch check stays out of the expected lists. The registry key and the
 * folder for the game and its downloads are made anew before each test, while the HTTP server and
 * the folder of helper programs serve the whole run. The Game is declared before the Install that
 * gets its raw pointer, so it is destroyed after it.
 */
#include "catalogue/Game.h"
#include "core/Translator.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "platform/RegistryStore.h"
#include "records/StringMultimap.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "support/base/AclEntries.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/catalogue/PatchListFixture.h"
#include "support/client/ClientSetUp.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/install/InstallEventLog.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/processes/StartScripts.h"
#include "support/registry/ClientRegistry.h"
#include "support/registry/RegistryKey.h"
#include "support/translation/TranslationFolder.h"
#include "support/zip/ZipWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using TestSupport::HttpFixtureResponse;
using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

// The id also turns up in expected texts such as "the_game_rungame_crashed" and the German tray
// message, so changing it here means changing those too.
const std::string kId = "rungame";
const QString kGameKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Org\\StartGame");
// Worked out during static initialisation, before QTEST_MAIN has made an application object, so
// the lookup must manage without one.
const QString kFakeGame = TestSupport::TestPrograms::path(QStringLiteral("fake_game"));

void writeValue(const QString &name, const QVariant &value)
{
    // A failed QVERIFY returns from this helper alone: the calling test is marked as failed but
    // runs on.
    QVERIFY(TestSupport::writeRegistryValue(kGameKey, name, value));
}

// Builds the child map for one kill list. `names` stays a single value, in which "|" separates the
// process names, as in "vlx-kill-..a|vlx-kill-..b".
StringMultimap terminateList(const QString &names)
{
    StringMultimap map;
    map.add("client_terminate_launcher", names.toStdString());
    return map;
}

// The lines of a game's start and end, without the state changes between.
QStringList runLines(const LogCapture &capture)
{
    // Matched against lines of the form "LEVEL message", hence the levels in the pattern. "INFO
    // Game" lets both "INFO Game started" and "INFO Game exited" through, while "TRACE
    // checkForPatches" is dropped. A new Install message that begins differently is not compared
    // by gameEnd until it is added here.
    static const QRegularExpression run(
        QStringLiteral("^(TRACE (ZZZZZZZZ|Written|Running batch)|INFO (Starting game|Game)|DEBUG Parm|ERROR Game)"));
    return capture.leveledMessages(QStringLiteral("Install")).filter(run);
}

} // namespace

// A requested game start through the patch check to the game's end, against
// real processes and the loopback patch list.
class TestInstallGameStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        QVERIFY(m_programs.isValid());
        // The server has to listen before a test asks it for a URL, because gameWith puts that URL
        // into the game's patch information.
        QVERIFY(m_server.listen());
        // An empty list: no patch.
        m_server.route(QStringLiteral("/list"), HttpFixtureResponse::ok(QByteArray()));
    }

    void init()
    {
        // Comes before the writing of "Path", so that the clearing cannot take away what this test
        // has just set.
        QVERIFY(ClientRegistry::clearAll());
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        // The downloads lie inside the per-test folder, so nothing one test downloads can meet the
        // next one.
        Settings::instance()->setDownloadDir(m_folder->filePath(QStringLiteral("downloads")));
        writeValue(QStringLiteral("Path"), gameFolder());
        QVERIFY(QDir().mkpath(gameFolder()));
    }

    void cleanup()
    {
        // Downloads are dropped while their folder still exists; resetting m_folder afterwards
        // deletes the folder with all it holds.
        DownloadRepository::instance()->deleteAll();
        m_folder.reset();
    }

    // Qt Test calls this before init, when m_folder is still empty, so no real path can be named
    // here. The rows use {E} for the executable, {R} for the record file and {F} for the games
    // folder, and gameEnd fills them in.
    void gameEnd_data()
    {
        QTest::addColumn<QStringList>("execParameters");
        QTest::addColumn<QString>("executable"); // "game", "text" (not runnable) or "" (missing)
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("lines");
        // Counted from the moment the log capture begins, so the check made by initialized is not
        // in it: 1 is the check before the start, 2 adds the one after a clean exit.
        QTest::addColumn<int>("patchChecks");

        // The common beginning of the rows. A start request goes through Pending and a patch
        // check, and touches Installed briefly before Starting.
        const QStringList request{"Installed->Pending", "Pending->CheckingForPatch", "CheckingForPatch->Installed",
                                  "Installed->Starting"};
        const QStringList ran{"Starting->Started", "gameStarted", "Started->Installed", "gameExited"};
        const QStringList start{"TRACE ZZZZZZZZ", "INFO Starting game: {E}"};
        const QStringList launch{"TRACE Written newline", "TRACE Running batch file."};
        // Two entries of the parameter list give two Parm lines, in the order of the list. The
        // events are the same as for "exit 1"; only the second patch check tells the two apart.
        QTest::newRow("exit 0") << QStringList{"--run-ms 100", "--exit 0"} << "game" << request + ran
                                << start
                                       + QStringList{"DEBUG Parm: --run-ms 100", "TRACE Written parm",
                                                     "DEBUG Parm: --exit 0", "TRACE Written parm"}
                                       + launch + QStringList{"INFO Game started", "INFO Game exited"}
                                << 2;
        QTest::newRow("exit 1") << QStringList{"--exit 1"} << "game" << request + ran
                                << start + QStringList{"DEBUG Parm: --exit 1", "TRACE Written parm"} + launch
                                       + QStringList{"INFO Game started", "INFO Game exited"}
                                << 1;
        // A crashed game did start, so Started and gameStarted come first, and the page hears the
        // error only after gameExited.
        QTest::newRow("crash") << QStringList{"--crash"} << "game"
                               << request
                                      + QStringList{"Starting->Started", "gameStarted", "Started->Installed",
                                                    "gameExited", "error the_game_rungame_crashed"}
                               << start + QStringList{"DEBUG Parm: --crash", "TRACE Written parm"} + launch
                                      + QStringList{"INFO Game started", "ERROR Game crashed/failed to start. Error code: 1"}
                               << 1;
        // The file exists but is empty and no program, so the start gets as far as running the
        // batch file. Started and gameStarted are missing, yet gameExited is still sent ahead of
        // the error.
        QTest::newRow("no start") << QStringList{} << "text"
                                  << request
                                         + QStringList{"Starting->Installed", "gameExited",
                                                       "error the_game_rungame_failed_to_start"}
                                  << start + launch
                                         + QStringList{"ERROR Game crashed/failed to start. Error code: 0"}
                                  << 1;
        // Another user who may write in what is made in the games folder may
        // change the game: it is refused, and nothing runs. The page hears
        // which folder is open, the log the whole reason.
        QTest::newRow("games folder open to another user")
            << QStringList{"--record {R}"} << "game in an open folder"
            << request
                   + QStringList{"Starting->Installed", "gameExited",
                                 "error the_game_rungame_failed_to_start\nother_users_may_change_the_folder_{F}"}
            << start + QStringList{"DEBUG Parm: --record {R}", "TRACE Written parm"} + launch
                   + QStringList{"ERROR Game not started: {E}: its folder {F}: a default ACL entry lets user 65534 "
                                 "write in what is made in it",
                                 "ERROR Game crashed/failed to start. Error code: 0"}
            << 1;
        // The one row that ends in StartFailed: the missing file is noticed after the patch check,
        // before a line about the start is logged, and no gameExited follows.
        QTest::newRow("executable missing") << QStringList{} << ""
                                            << request
                                                   + QStringList{"Starting->StartFailed",
                                                                 "error game_executable_not_found_{E}"}
                                            << QStringList{} << 1;
    }

    // What the page sees and the log tells; only a clean exit asks for the
    // patch list again, with the state staying INSTALLED.
    void gameEnd()
    {
        QFETCH(QStringList, execParameters);
        QFETCH(QString, executable);
        QFETCH(QStringList, events);
        QFETCH(QStringList, lines);
        QFETCH(int, patchChecks);
        const QString path = gameFolder() + QStringLiteral("/e");
        const QString record = m_folder->filePath(QStringLiteral("record"));
        // Set before the game is copied in, since a default ACL entry is taken over only by what
        // is made in the folder afterwards. User 65534 is the one the expected log line names.
        if (executable == QLatin1String("game in an open folder"))
            VLX_SET_ACL((QStringList{QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:65534:rwx"), gameFolder()}));
        // The prefix test covers both "game" and "game in an open folder". The other rows, the
        // "missing" one included, get an empty file for now.
        if (executable.startsWith(QLatin1String("game")))
            QVERIFY(QFile::copy(kFakeGame, path));
        else
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        // Done in all three lists, as the same path can stand in a parameter, an event and a log
        // line: "error game_executable_not_found_{E}" ends with the real path of "e".
        for (QStringList *texts : {&execParameters, &events, &lines}) {
            texts->replaceInStrings(QStringLiteral("{E}"), path);
            texts->replaceInStrings(QStringLiteral("{R}"), record);
            texts->replaceInStrings(QStringLiteral("{F}"), gameFolder());
        }

        const auto game = gameWith(execParameters);
        Install install(game.get());
        QVERIFY(initialized(install));
        // Removed only after initialisation, so the game already counts as installed when its
        // program goes missing.
        if (executable.isEmpty())
            QVERIFY(QFile::remove(path));
        InstallEventLog log(install);
        LogCapture capture;
        install.requestStartGame();
        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 20000);
        // The check after a clean exit changes no state, so the event log cannot show it. A parsed
        // list in PatchInfo's log is the sign that a check was answered.
        const auto listAnswers = [&capture] {
            return capture.leveledMessages(QStringLiteral("PatchInfo"))
                .filter(QStringLiteral("Parsing patchlist of size"))
                .size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(listAnswers(), patchChecks, 20000);
        // The waits above end as soon as the lists agree. This pause gives a surplus event time to
        // arrive, and the second comparison would catch it.
        QTest::qWait(50);
        QCOMPARE(log.events, events);
        QCOMPARE(install.getState(), events.contains(QStringLiteral("Starting->StartFailed")) ? Install::STARTFAILED
                                                                                            : Install::INSTALLED);
        // Counts the checks begun, where listAnswers counts those answered; the two must agree, or
        // a check was started that got no answer.
        QCOMPARE(capture.leveledMessages(QStringLiteral("PatchInfo")).count(QStringLiteral("TRACE checkForPatches")),
                 patchChecks);
        QCOMPARE(runLines(capture), lines);
        // True only for the refused row, whose parameter has had {R} replaced by now. The fake
        // game would have written the record, so its absence shows that the program did not run.
        if (execParameters.contains(QStringLiteral("--record ") + record))
            QVERIFY(!QFile::exists(record));
    }

    void startScript_data() { StartScripts::addIdiomRows(true); }

    // A game whose program is a start script finds its files as such scripts
    // do: through its own name ("$0", its path) or its working folder.
    void startScript()
    {
        QFETCH(QString, idiom);
        const QString path = gameFolder() + QStringLiteral("/e");
        const QString mark = m_folder->filePath(QStringLiteral("mark"));
        QVERIFY(StartScripts::write(path, idiom, mark));
        const auto game = gameWith({});
        Install install(game.get());
        QVERIFY(initialized(install));
        QSignalSpy exited(&install, &Install::gameExited);
        install.requestStartGame();
        // The mark is read only after gameExited, when the script has run to its end.
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 20000);
        QCOMPARE(StartScripts::readMark(mark), StartScripts::markOf(path));
    }

    // The entry's kill lists, "Settings" first, end the calling user's
    // processes of those names before the request goes on.
    void killListsEndedFirst()
    {
        // Kill lists go by process name, so the names must be unique on the machine, or the test
        // could end a process that is not its own.
        const QString prefix = ProcessFixtures::uniqueName(QStringLiteral("vlx-kill-"));
        ProcessFixtures::ProcessGuard guard;
        QHash<QString, qint64> own;
        for (const QString suffix : {"a", "b", "c"}) {
            const qint64 pid = guard.start(m_programs.copy(QStringLiteral("victim"), prefix + suffix));
            // A newly started child bears its parent's name until it has loaded its own program; a
            // kill list applied too early would not find it.
            QVERIFY(ProcessFixtures::waitForName(pid, prefix + suffix));
            own.insert(suffix, pid);
        }
        qint64 foreign = 0;
        // Starting a process as another user takes root. Without it `foreign` stays 0 and the last
        // check is left out. The process shares the name ending in "a", so only its owner sets it
        // apart.
        if (ProcessFixtures::runningAsRoot()) {
            foreign = guard.start(m_programs.copy(QStringLiteral("victim"), prefix + QStringLiteral("a")), {},
                                  ProcessFixtures::kOtherUid);
            QVERIFY(ProcessFixtures::waitForName(foreign, prefix + QStringLiteral("a")));
        }
        // An empty file is enough: the test looks at what happens before the start, not at whether
        // the start succeeds.
        QVERIFY(QFile(gameFolder() + QStringLiteral("/e")).open(QIODevice::WriteOnly));
        const QString settingsList = prefix + QStringLiteral("a|") + prefix + QStringLiteral("b");
        const QString localeList = prefix + QStringLiteral("c");
        const auto game = gameWith({}, {{"Settings", settingsList}, {"LocaleSettings", localeList}});
        Install install(game.get());
        QVERIFY(initialized(install));

        LogCapture capture;
        QStringList endedBeforePending;
        // The slot runs inside the emission of stateChanged, so the copy holds exactly what was
        // logged before Pending was announced. Reading the log after the call could not prove that
        // order.
        connect(&install, &Install::stateChanged, this, [&](QObject *, const QString &, const QString &to) {
            if (to == QLatin1String("Pending"))
                endedBeforePending = capture.leveledMessages(QStringLiteral("ProcessHelper"));
        });
        install.requestStartGame();
        // Compared with no wait in between: the lists are worked through and Pending is announced
        // before requestStartGame returns.
        QCOMPARE(endedBeforePending.filter(QStringLiteral("killProcesses")),
                 QStringList({"TRACE killProcesses " + settingsList, "TRACE killProcesses " + localeList}));
        // Three lines for three own processes, in list order. A fourth would mean that the other
        // user's process of the first name had been picked as well.
        QCOMPARE(endedBeforePending.filter(QStringLiteral("Terminating process")),
                 QStringList({"INFO Terminating process '" + prefix + "a'", "INFO Terminating process '" + prefix + "b'",
                              "INFO Terminating process '" + prefix + "c'"}));
        for (auto it = own.cbegin(); it != own.cend(); ++it)
            QVERIFY2(ProcessFixtures::waitUntilEnded(it.value()), qPrintable(it.key()));
        // Expects the wait to run out: after 200 ms the other user's process must still be there.
        if (foreign > 0)
            QVERIFY(!ProcessFixtures::waitUntilEnded(foreign, 200));
    }

    void startupGame_data()
    {
        QTest::addColumn<QString>("startId");
        QTest::addColumn<bool>("marked");
        QTest::newRow("this game") << "rungame" << true;
        QTest::newRow("other case") << "RunGame" << false;
    }

    // The game the client was started for is marked as started by its first
    // start, matched exactly.
    void startupGame()
    {
        QFETCH(QString, startId);
        QFETCH(bool, marked);
        StartupArgsMgr *startup = StartupArgsMgr::instance();
        startup->parse({QStringLiteral("vlx_client"), QStringLiteral("-start"), startId});
        // The argument manager is one object for the whole run, so the start id is taken back even
        // when a check below fails and returns early.
        const auto restore = qScopeGuard(
            [startup] { startup->parse({QStringLiteral("vlx_client"), QStringLiteral("-start"), QString()}); });
        // Also shows that parsing clears the mark, since the row before this one may have left it
        // set.
        QVERIFY(!startup->isStartGameStarted());
        QVERIFY(QFile::copy(kFakeGame, gameFolder() + QStringLiteral("/e")));
        const auto game = gameWith({QStringLiteral("--exit 0")});
        Install install(game.get());
        QVERIFY(initialized(install));
        QSignalSpy exited(&install, &Install::gameExited);
        install.requestStartGame();
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 20000);
        QCOMPARE(startup->isStartGameStarted(), marked);
    }

    // A request while the game runs goes on: the check runs again, no second
    // game starts, and the install shows STARTING until the game ends.
    void requestWhileStarted()
    {
        // The fake game runs until this file appears, so the test decides when it ends and needs
        // no guess at timing.
        const QString gate = m_folder->filePath(QStringLiteral("gate"));
        QVERIFY(QFile::copy(kFakeGame, gameFolder() + QStringLiteral("/e")));
        const auto game = gameWith({QStringLiteral("--wait-for ") + gate});
        Install install(game.get());
        QVERIFY(initialized(install));
        install.requestStartGame();
        // The first start must be complete before the recorder is attached, or its events would
        // mix with those of the second request.
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::STARTED, 20000);

        InstallEventLog log(install);
        install.requestStartGame();
        const QStringList again{"Started->Pending", "Pending->CheckingForPatch", "CheckingForPatch->Installed",
                                "Installed->Starting"};
        QTRY_COMPARE_WITH_TIMEOUT(log.events, again, 20000);
        // Opening for writing creates the file, and the temporary QFile closes it at once.
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        // The game ends from Starting, not from Started, because the second request has moved the
        // state on. One gameExited comes for the one game that ran.
        QTRY_COMPARE_WITH_TIMEOUT(log.events, again + QStringList({"Starting->Installed", "gameExited"}), 20000);
        QTest::qWait(50);
        QCOMPARE(log.events.size(), again.size() + 2);
    }

    // A requested start that meets a patch: the patch is applied at once, and
    // its end shows the translated tray message instead of starting the game.
    void patchedInsteadOfStarted()
    {
        TranslationFolder translations;
        translations.copyShippedFile();
        Translator translator;
        QCoreApplication::installTranslator(&translator);
        Settings::instance()->setLocale(QStringLiteral("DEU_deu"));
        // Declared after the translator, so it runs before the translator is destroyed and
        // unregisters it while it is still alive.
        const auto restore = qScopeGuard([&translator] {
            QCoreApplication::removeTranslator(&translator);
            Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
        });
        // The value is removed, not set to true, so the test runs on the setting's default.
        ClientRegistry::userStore().remove(QStringLiteral("MainApp/ShouldAutoPatchGames"));
        ClientRegistry::userStore().sync();
        writeValue(QStringLiteral("Version"), 10);
        // The list is empty during initialisation and replaced afterwards. With the patch listed
        // from the start, it would be found before the event log is attached. The list then offers
        // 11 against the installed 10.
        m_server.route(QStringLiteral("/patched/list"), HttpFixtureResponse::ok(QByteArray()));
        QVERIFY(QFile::copy(kFakeGame, gameFolder() + QStringLiteral("/e")));
        const auto game = gameWith({}, {}, QStringLiteral("/patched/list"));
        Install install(game.get());
        QVERIFY(initialized(install));

        m_server.route(QStringLiteral("/patched/list"),
                       HttpFixtureResponse::ok(TestSupport::patchListText({{"11", "0", m_server.url("/patched/p11.zip").toString()}})));
        m_server.route(QStringLiteral("/patched/p11.zip"),
                       HttpFixtureResponse::ok(ZipWriter::archive({ZipWriterEntry("patched.txt", "eleven")})));
        InstallEventLog log(install);
        install.requestStartGame();
        // After Patching the state goes back to Installed and stays there: no
        // "Installed->Starting" and no gameStarted. The tray text carries the game's id inside the
        // German sentence.
        const QStringList events{"Installed->Pending", "Pending->CheckingForPatch", "CheckingForPatch->Pending",
                                 "Pending->Patching", "Patching->Installed",
                                 "tray Patch abgeschlossen|Das Patchen von rungame ist abgeschlossen. Das Spiel kann "
                                 "gestartet werden.|1|5000"};
        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 30000);
        QTest::qWait(50);
        QCOMPARE(log.events, events);
        QCOMPARE(install.getState(), Install::INSTALLED);
    }

    // Without automatic patching a found patch waits for the page; the page
    // pauses it while it downloads, and it goes on when the downloads resume.
    void patchFoundPausedAndResumed()
    {
        Settings::instance()->setShouldAutoPatchGames(false);
        // Put back by a guard, because a failed check leaves the function early and the setting
        // object is shared with later tests.
        const auto restore = qScopeGuard([] { Settings::instance()->setShouldAutoPatchGames(true); });
        writeValue(QStringLiteral("Version"), 10);
        m_server.route(QStringLiteral("/paused/list"), HttpFixtureResponse::ok(QByteArray()));
        QVERIFY(QFile::copy(kFakeGame, gameFolder() + QStringLiteral("/e")));
        const auto game = gameWith({}, {}, QStringLiteral("/paused/list"));
        Install install(game.get());
        QVERIFY(initialized(install));

        // Stored, so that the archive is large enough to be paused (and not
        // aborted) part way.
        ZipWriterEntry entry("paused.bin", TestSupport::PatternData::bytes(0, 300 * 1000));
        // Method 0 stores the bytes uncompressed, so the archive is slightly larger than 300,000
        // bytes and the stall after 200,000 falls about two thirds of the way through.
        entry.method = 0;
        const QByteArray zip = ZipWriter::archive({entry});
        const QString zipPath = QStringLiteral("/paused/p11.zip");
        m_server.route(QStringLiteral("/paused/list"),
                       HttpFixtureResponse::ok(TestSupport::patchListText({{"11", "0", m_server.url(zipPath).toString()}})));
        // Goes silent part way: the patch stays downloading until paused.
        m_server.route(zipPath, HttpFixtureResponse::ok(zip).honourRanges().stallAfter(200 * 1000));
        float patchProgress = 0;
        connect(&install, &Install::downloadProgress, this, [&patchProgress](float progress) { patchProgress = progress; });
        InstallEventLog log(install);
        // A plain check goes straight from Installed to CheckingForPatch, without the Pending that
        // a start request puts first.
        QStringList events{"Installed->CheckingForPatch", "CheckingForPatch->PatchFound"};
        install.checkForPatches();
        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 20000);
        // Nothing to pause outside the patching.
        install.pausePatching();
        QCOMPARE(install.getState(), Install::PATCHFOUND);

        install.startPatch();
        // The expected list grows with each step and is compared whole, so a stray event between
        // two steps fails the test as well.
        events << "PatchFound->Pending" << "Pending->Patching";
        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 20000);
        // 200,000 of a little over 300,000 bytes is about 0.66: enough to pass 0.6, too little to
        // finish, so the pause is sure to meet a running download.
        QTRY_VERIFY_WITH_TIMEOUT(patchProgress > 0.6f, 20000);
        install.pausePatching();
        events << "Patching->PatchingPaused";
        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 20000);

        // The same archive without the stall. Ranges are still honoured, so the resumed download
        // can ask for the rest alone.
        m_server.route(zipPath, HttpFixtureResponse::ok(zip).honourRanges());
        // The 1 is the number of downloads resumed: the paused patch and nothing else.
        QCOMPARE(DownloadRepository::instance()->resumeAll(QString()), 1);
        events << "PatchingPaused->Patching" << "Patching->Installed";
        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 30000);
        // Compares the unpacked content over its full length, which would show a wrong join
        // between the two parts of the download.
        QVERIFY(TestSupport::PatternData::fileMatches(gameFolder() + QStringLiteral("/paused.bin"), 300 * 1000));
    }

    // A game the client started keeps running when its install is deleted,
    // no longer followed.
    void deletedWhileTheGameRuns()
    {
        const QString gate = m_folder->filePath(QStringLiteral("gate"));
        const QString record = m_folder->filePath(QStringLiteral("game.json"));
        QVERIFY(QFile::copy(kFakeGame, gameFolder() + QStringLiteral("/e")));
        // Both options travel in one parameter, with the paths quoted. The two-argument form of
        // arg fills both places in one pass, so a "%1" inside the first path would not be
        // replaced.
        const auto game = gameWith({QStringLiteral("--record \"%1\" --wait-for \"%2\"").arg(record, gate)});
        // Held by a plain pointer, since the test has to delete it in the middle.
        auto *install = new Install(game.get());
        QVERIFY(initialized(*install));
        install->requestStartGame();
        QTRY_COMPARE_WITH_TIMEOUT(install->getState(), Install::STARTED, 20000);
        // STARTED tells that the process runs, not that it has written its record yet, and the pid
        // is read from there.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 20000);
        const qint64 pid = ProcessFixtures::readRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong();
        QVERIFY(pid > 0);
        QSignalSpy exited(install, &Install::gameExited);
        delete install;
        // A false result after 500 ms means the game outlived its Install.
        QVERIFY(!ProcessFixtures::waitUntilEnded(pid, 500));
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        QVERIFY(ProcessFixtures::waitUntilEnded(pid));
        // The spy was attached before the deletion, so it also shows that the destructor announces
        // no exit.
        QCOMPARE(exited.count(), 0);
    }

private:
    // The space in the name makes the starts in these tests depend on the path being passed on
    // whole. Needs m_folder, so it may be called only between init and cleanup.
    QString gameFolder() const { return m_folder->filePath(QStringLiteral("Game Folder")); }

    // Found through its own key, its patch list on the loopback server.
    std::unique_ptr<Game> gameWith(const QStringList &execParameters,
                                   const QList<std::pair<std::string, QString>> &killLists = {},
                                   const QString &listPath = QStringLiteral("/list"))
    {
        StringMultimap entry = TestSupport::installedGameEntry(kId, "u", kGameKey.toStdString());
        // The same key is added once per parameter, and the order is kept: gameEnd expects the
        // Parm lines in it.
        for (const QString &parameter : execParameters)
            entry.add("exec_parms", parameter.toStdString());
        for (const auto &[map, names] : killLists)
            entry.addChild(map, terminateList(names));
        auto game = std::make_unique<Game>();
        game->readFromGameList(QString::fromStdString(kId), entry);
        // The version value names the entry under the game's key that holds the installed version;
        // the patch tests write 10 there.
        const QVariantMap installation{{QStringLiteral("patchinfourl"), m_server.url(listPath).toString()},
                                       {QStringLiteral("version_value"), QStringLiteral("Version")}};
        game->readFromVariantMap(QString::fromStdString(kId), {{QStringLiteral("installation"), installation}});
        return game;
    }

    // Initialised as installed, with the first patch check answered.
    static bool initialized(Install &install)
    {
        // initialize leaves the state at CHECKINGFORPATCH, so INSTALLED seen here means the check
        // has been answered without a patch. The caller's list must therefore offer none, or the
        // wait ends in false after 20 seconds.
        install.initialize();
        return QTest::qWaitFor([&install] { return install.getState() == Install::INSTALLED; }, 20000);
    }

    QTemporaryDir m_workDir;
    std::unique_ptr<QTemporaryDir> m_folder;
    TestSupport::HttpFixtureServer m_server;
    ProcessFixtures::SharedProgramFolder m_programs;
};

// The class with Q_OBJECT is defined in a source file, so its generated meta-object code has to be
// included after it, or the test does not link.
QTEST_MAIN(TestInstallGameStart)
#include "tst_installgamestart.moc"
