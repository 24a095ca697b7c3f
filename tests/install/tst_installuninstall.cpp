#include "catalogue/Game.h"
#include "install/Install.h"
#include "settings/Settings.h"
#include "support/base/AclEntries.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/catalogue/PatchListFixture.h"
#include "support/client/ClientSetUp.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/processes/StartScripts.h"
#include "support/registry/ClientRegistry.h"
#include "support/registry/RegistryKey.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

const QString kGameKey = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Org\\Uninst");
const QString kUninstallKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\UninstApp");
const QString kFakeGame = TestSupport::TestPrograms::path(QStringLiteral("fake_game"));

// A game found through its own key (folder in "Path", executable "e"), or
// through its Uninstall key when appId is given.
StringMultimap uninstallEntry(const std::string &pattern, const QStringList &parameters, const std::string &appId)
{
    StringMultimap game = TestSupport::installedGameEntry("uninst", pattern, kGameKey.toStdString());
    for (const QString &parameter : parameters)
        game.add("uninst_parms", parameter.toStdString());
    StringMultimap settings;
    settings.add("app_id", appId);
    game.addChild("Settings", settings);
    return game;
}

void copyProgram(const QString &to, const QDateTime &modified)
{
    QVERIFY(QFile::copy(kFakeGame, to));
    QFile file(to);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// The game as the catalogue gives it, with a patch list that holds no patch.
void readGame(Game &game, const StringMultimap &entry)
{
    game.readFromGameList(QStringLiteral("uninst"), entry);
    TestSupport::giveEmptyPatchList(game);
}

// Initialises an install of an installed game and waits for its patch check's answer.
void initializeInstalled(Install &install)
{
    install.initialize();
    QCOMPARE(install.getState(), Install::CHECKINGFORPATCH);
    QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
}

QStringList arguments(const QJsonObject &record)
{
    QStringList texts;
    for (const QJsonValue &value : record.value(QStringLiteral("arguments")).toArray())
        texts.append(value.toString());
    return texts;
}

} // namespace

class TestInstallUninstall : public QObject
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
        QVERIFY(ClientRegistry::clearAll());
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        m_installFolder = m_folder->filePath(QStringLiteral("game"));
        QVERIFY(QDir().mkpath(m_installFolder));
        QFile exe(m_installFolder + QStringLiteral("/e"));
        QVERIFY(exe.open(QIODevice::WriteOnly));
        m_record = m_folder->filePath(QStringLiteral("record.json"));
    }

    // The command line of the Uninstall key is run as it stands. This one
    // removes nothing: the game is still there, and Installed again.
    void uninstallKeyCommand()
    {
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("InstallLocation"), m_installFolder));
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("QuietUninstallString"),
                                                QStringLiteral("\"%1\" --record \"%2\" --exit 3").arg(kFakeGame, m_record)));
        Game game;
        readGame(game, uninstallEntry("u*", {QStringLiteral("--ignored")}, "UninstApp"));
        Install install(&game);
        // Each initialisation makes the setup again; the uninstall process stays connected once.
        initializeInstalled(install);
        initializeInstalled(install);

        QSignalSpy states(&install, &Install::stateChanged);
        QSignalSpy done(&install, &Install::uninstallDone);
        LogCapture log;
        install.uninstall();
        QCOMPARE(install.getState(), Install::UNINSTALLING);
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
        QCOMPARE(install.getState(), Install::INSTALLED);
        QVERIFY(install.isInstalled());
        QCOMPARE(states.count(), 2);
        QCOMPARE(states.at(0).at(1).toString(), QStringLiteral("Installed"));
        QCOMPARE(states.at(0).at(2).toString(), QStringLiteral("Uninstalling"));
        QCOMPARE(states.at(1).at(2).toString(), QStringLiteral("Installed"));
        QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("Uninstaller ended with exit code 3")));
        const QJsonObject record = ProcessFixtures::readRecord(m_record);
        QCOMPARE(arguments(record), (QStringList{QStringLiteral("--record"), m_record, QStringLiteral("--exit"),
                                                 QStringLiteral("3")}));
        // No working folder of its own: the client's.
        QCOMPARE(record.value(QStringLiteral("workingDirectory")).toString(), QDir::currentPath());
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Uninstall done")));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Uninstall started")));

        // A second uninstall runs again; a single connection reports its end once.
        install.uninstall();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 15000);
        QTest::qWait(200);
        QCOMPARE(done.count(), 2);
        QCOMPARE(install.getState(), Install::INSTALLED);
    }

    // Without the Uninstall key: the newest matching file, quoted, then the parameters.
    void newestMatchingFile()
    {
        QVERIFY(TestSupport::writeRegistryValue(kGameKey, QStringLiteral("Path"), m_installFolder));
        const QDateTime now = QDateTime::currentDateTime();
        copyProgram(m_installFolder + QStringLiteral("/unins old"), now.addSecs(-100));
        copyProgram(m_installFolder + QStringLiteral("/UNINS new"), now.addSecs(-10));
        QVERIFY(QDir().mkpath(m_installFolder + QStringLiteral("/unins folder")));
        Game game;
        readGame(game, uninstallEntry("unins*", {QStringLiteral("--record"), m_record}, ""));
        Install install(&game);
        initializeInstalled(install);
        QSignalSpy done(&install, &Install::uninstallDone);
        LogCapture log;
        install.uninstall();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
        // It removed nothing.
        QCOMPARE(install.getState(), Install::INSTALLED);
        QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("Found uninstallers: UNINS new, unins old")));
        QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("Executing \"%1/UNINS new\" --record %2")
                                                          .arg(m_installFolder, m_record)));
        QCOMPARE(arguments(ProcessFixtures::readRecord(m_record)), (QStringList{QStringLiteral("--record"), m_record}));
    }

    void noUninstaller_data()
    {
        QTest::addColumn<QString>("folderInside");
        QTest::newRow("only a folder matches") << "unins000";
        QTest::newRow("nothing matches") << "";
    }

    void noUninstaller()
    {
        QFETCH(QString, folderInside);
        QVERIFY(TestSupport::writeRegistryValue(kGameKey, QStringLiteral("Path"), m_installFolder));
        if (!folderInside.isEmpty())
            QVERIFY(QDir().mkpath(m_installFolder + QLatin1Char('/') + folderInside));
        Game game;
        readGame(game, uninstallEntry("unins*", {}, ""));
        Install install(&game);
        initializeInstalled(install);
        QSignalSpy states(&install, &Install::stateChanged);
        QSignalSpy done(&install, &Install::uninstallDone);
        LogCapture log;
        install.uninstall();
        QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("Cannot uninstall game. No uninstaller found.")));
        QTest::qWait(100);
        QCOMPARE(install.getState(), Install::INSTALLED);
        QCOMPARE(states.count(), 0);
        QCOMPARE(done.count(), 0);
    }

    // However the uninstaller ends, the install takes its state from a fresh
    // detection, reports the end once, and a kill, crash or failed start
    // reaches the page with a text. "{F}" in the command stands for the
    // install folder, "{R}" for the record, "{G}" for the gate.
    void uninstallerEnds_data()
    {
        QTest::addColumn<QString>("command");
        // "exit" (the gate opened), "kill" (SIGKILL from outside), "none" (it ends by itself)
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("gameRemoved");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("errorLine");

        const QString crashed = QStringLiteral("the_uninstaller_of_uninst_crashed");
        const QString notStarted = QStringLiteral("the_uninstaller_of_uninst_failed_to_start");
        const QString waiting = QStringLiteral("\"%1\" --record \"{R}\" --wait-for \"{G}\"").arg(kFakeGame);
        const QString removing = waiting + QStringLiteral(" --remove \"{F}/e\"");
        QTest::newRow("removes the game") << removing << "exit" << true << "" << "";
        QTest::newRow("removes the game, exit 3") << removing + QStringLiteral(" --exit 3") << "exit" << true << ""
                                                  << "";
        QTest::newRow("cancelled, removes nothing") << waiting + QStringLiteral(" --exit 5") << "exit" << false
                                                    << "" << "";
        QTest::newRow("killed, game still there") << waiting << "kill" << false << crashed << "Uninstall error 1";
        QTest::newRow("killed after removing the game") << removing << "kill" << true << crashed
                                                        << "Uninstall error 1";
        QTest::newRow("crash") << QStringLiteral("%1 --crash").arg(kFakeGame) << "none" << false << crashed
                               << "Uninstall error 1";
        // The recorded command is split as a command line: an unquoted path
        // with blanks names a program that does not exist. The page hears why.
        const QString missing = notStarted + QStringLiteral("\nNo such file or directory");
        QTest::newRow("unquoted path with blanks")
            << QStringLiteral("{F}/un ins.exe /S") << "none" << false << missing
            << "Uninstaller not started: {F}/un: No such file or directory";
        QTest::newRow("missing program") << QStringLiteral("{F}/missing /S") << "none" << false << missing
                                         << "Uninstaller not started: {F}/missing: No such file or directory";
        QTest::newRow("empty command") << QString() << "none" << false << missing
                                       << "Uninstaller not started: : No such file or directory";
    }

    void uninstallerEnds()
    {
        QFETCH(QString, command);
        QFETCH(QString, ending);
        QFETCH(bool, gameRemoved);
        QFETCH(QString, error);
        QFETCH(QString, errorLine);
        copyProgram(m_installFolder + QStringLiteral("/un ins.exe"), QDateTime::currentDateTime());
        const QString gate = m_folder->filePath(QStringLiteral("gate"));
        command.replace(QStringLiteral("{F}"), m_installFolder)
            .replace(QStringLiteral("{R}"), m_record)
            .replace(QStringLiteral("{G}"), gate);
        errorLine.replace(QStringLiteral("{F}"), m_installFolder);
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("InstallLocation"), m_installFolder));
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("QuietUninstallString"), command));
        Game game;
        readGame(game, uninstallEntry("u*", {}, "UninstApp"));
        Install install(&game);
        initializeInstalled(install);
        QSignalSpy states(&install, &Install::stateChanged);
        QSignalSpy done(&install, &Install::uninstallDone);
        QSignalSpy errors(&install, &Install::error);
        LogCapture log;
        ProcessFixtures::ProcessGuard guard;
        install.uninstall();
        if (ending != QLatin1String("none")) {
            const qint64 pid =
                ProcessFixtures::waitForRecord(m_record).value(QStringLiteral("pid")).toVariant().toLongLong();
            QVERIFY(pid > 0);
            guard.adopt(pid);
            // It ends once it has removed what it removes.
            if (gameRemoved)
                QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(m_installFolder + QStringLiteral("/e")), 15000);
            if (ending == QLatin1String("kill"))
                QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
            else
                QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        }
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
        const Install::State expected = gameRemoved ? Install::NONE : Install::INSTALLED;
        QCOMPARE(install.getState(), expected);
        QCOMPARE(install.isInstalled(), !gameRemoved);
        QCOMPARE(states.count(), 2);
        QCOMPARE(states.first().at(2).toString(), QStringLiteral("Uninstalling"));
        QCOMPARE(states.last().at(1).toString(), QStringLiteral("Uninstalling"));
        QCOMPARE(states.last().at(2).toString(), install.stateToName(expected));
        QCOMPARE(errors.count(), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty())
            QCOMPARE(errors.first().first().toString(), error);
        if (!errorLine.isEmpty())
            QVERIFY(log.contains(QStringLiteral("ERROR"), errorLine));
        // Once: the process's error is no second end.
        QTest::qWait(200);
        QCOMPARE(done.count(), 1);
        QCOMPARE(QFile::exists(m_installFolder + QStringLiteral("/e")), !gameRemoved);
    }

    // Another user who may write in what is made in the games folder may
    // change the uninstaller: it is refused, and never runs. The page hears
    // which folder is open, the log the whole reason.
    void uninstallerInAnOpenFolder()
    {
        VLX_SET_ACL((QStringList{QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:65534:rwx"),
                                 m_installFolder}));
        const QString uninstaller = m_installFolder + QStringLiteral("/unins000");
        copyProgram(uninstaller, QDateTime::currentDateTime());
        Game game;
        readGame(game, uninstallEntry("u*", {}, "UninstApp"));
        Install install(&game);
        QSignalSpy done(&install, &Install::uninstallDone);
        QSignalSpy errors(&install, &Install::error);
        LogCapture log;
        uninstallThroughKey(install, QStringLiteral("\"%1\" --record \"%2\"").arg(uninstaller, m_record));
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
        QCOMPARE(install.getState(), Install::INSTALLED);
        const QString reason =
            QStringLiteral("its folder %1: a default ACL entry lets user 65534 write in what is made in it")
                .arg(m_installFolder);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(),
                 QStringLiteral("the_uninstaller_of_uninst_failed_to_start\nother_users_may_change_the_folder_")
                     + m_installFolder);
        QVERIFY(log.contains(QStringLiteral("ERROR"),
                             QStringLiteral("Uninstaller not started: %1: %2").arg(uninstaller, reason)));
        QTest::qWait(500);
        QVERIFY(!QFile::exists(m_record));
    }

    void startScript_data() { StartScripts::addIdiomRows(false); }

    // An uninstaller that is a start script finds the files beside it
    // through its own name ("$0", its path).
    void startScript()
    {
        QFETCH(QString, idiom);
        const QString uninstaller = m_installFolder + QStringLiteral("/unins000");
        const QString mark = m_folder->filePath(QStringLiteral("mark"));
        QVERIFY(StartScripts::write(uninstaller, idiom, mark));
        Game game;
        readGame(game, uninstallEntry("u*", {}, "UninstApp"));
        Install install(&game);
        QSignalSpy done(&install, &Install::uninstallDone);
        uninstallThroughKey(install, QStringLiteral("\"%1\"").arg(uninstaller));
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
        QCOMPARE(StartScripts::readMark(mark), StartScripts::markOf(uninstaller));
    }

    // A patch check still out when the uninstall starts (a game that ended
    // asks again) must not turn the uninstalling install back into an
    // installed one, nor start a patch.
    void lateAnswerOfAPatchCheck_data()
    {
        QTest::addColumn<bool>("available");
        QTest::newRow("no patch") << false;
        QTest::newRow("patch") << true;
    }

    void lateAnswerOfAPatchCheck()
    {
        QFETCH(bool, available);
        Game game;
        readGame(game, uninstallEntry("u*", {}, "UninstApp"));
        Install install(&game);
        QSignalSpy done(&install, &Install::uninstallDone);
        // Runs until the gate is made.
        const QString gate = m_folder->filePath(QStringLiteral("gate"));
        uninstallThroughKey(install, QStringLiteral("\"%1\" --record \"%2\" --wait-for \"%3\"")
                                         .arg(kFakeGame, m_record, gate));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 15000);
        QCOMPARE(install.getState(), Install::UNINSTALLING);
        QSignalSpy states(&install, &Install::stateChanged);
        QVERIFY(QMetaObject::invokeMethod(&install, "onPatchAvailable", Q_ARG(bool, available)));
        QCOMPARE(install.getState(), Install::UNINSTALLING);
        QCOMPARE(states.count(), 0);
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
    }

    void outsideInstalledNothing()
    {
        Game game;
        readGame(game, uninstallEntry("unins*", {}, ""));
        Install install(&game);
        install.initialize();
        QCOMPARE(install.getState(), Install::NONE);
        QSignalSpy states(&install, &Install::stateChanged);
        LogCapture log;
        install.uninstall();
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Install::uninstall")));
        QVERIFY(!log.contains(QStringLiteral("Trying to find uninstallers")));
        QCOMPARE(states.count(), 0);
    }

    // A game that is not installed gets no patch check and no uninstall: its
    // state stays, and nothing is listed or run from the client's working
    // folder, where a matching file waits.
    void notInstalledGame_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("searched");
        QTest::newRow("None") << int(Install::NONE) << false;
        QTest::newRow("Downloading") << int(Install::DOWNLOADING) << false;
        // A state that claims what detection never found.
        QTest::newRow("Installed without a folder") << int(Install::INSTALLED) << true;
    }

    void notInstalledGame()
    {
        QFETCH(int, state);
        QFETCH(bool, searched);
        const QString inWorkingFolder = QDir::current().filePath(QStringLiteral("unins-cwd"));
        copyProgram(inWorkingFolder, QDateTime::currentDateTime());
        const auto removeCopy = qScopeGuard([&inWorkingFolder] { QFile::remove(inWorkingFolder); });
        Game game;
        readGame(game, uninstallEntry("unins*", {}, ""));
        Install install(&game);
        install.initialize();
        QCOMPARE(install.getState(), Install::NONE);
        install.setState(Install::State(state));
        QSignalSpy states(&install, &Install::stateChanged);
        QSignalSpy done(&install, &Install::uninstallDone);
        LogCapture log;
        install.checkForPatches();
        QCOMPARE(install.getState(), Install::State(state));
        QVERIFY(!install.isInstalled());
        install.uninstall();
        QTest::qWait(200);
        QCOMPARE(install.getState(), Install::State(state));
        QCOMPARE(states.count(), 0);
        QCOMPARE(done.count(), 0);
        QVERIFY(!log.messages().join('\n').contains(QStringLiteral("Found uninstallers")));
        QCOMPARE(log.contains(QStringLiteral("ERROR"), QStringLiteral("Cannot uninstall game. No uninstaller found.")),
                 searched);
    }

    // The folder a game's download made in the download folder goes with
    // the game when nothing is left in it, with the empty folders below it;
    // what is the user's keeps its folders, a link is neither followed nor
    // removed, and the client's own download has no folder but the user's
    // download folder, which stays. A game that is still there keeps them.
    void downloadFoldersGoWithTheGame_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("location");
        // Below the game's folder: "" nothing, "file" or "link" (to an empty
        // folder outside).
        QTest::addColumn<QString>("users");
        QTest::addColumn<bool>("gameRemoved");
        const QString reference = QStringLiteral("n|0123|http://127.0.0.1:9/game.torrent");
        QTest::newRow("torrent") << QByteArray("2") << reference << "" << true;
        QTest::newRow("torrent, a file of the user's") << QByteArray("2") << reference << "file" << true;
        QTest::newRow("torrent, a link of the user's") << QByteArray("2") << reference << "link" << true;
        QTest::newRow("torrent, game still there") << QByteArray("2") << reference << "" << false;
        QTest::newRow("external downloader") << QByteArray("3") << "uninst_files" << "" << true;
        QTest::newRow("external downloader, a file of the user's") << QByteArray("3") << "uninst_files" << "file"
                                                                   << true;
        QTest::newRow("client's own download") << QByteArray("5") << "" << "" << true;
    }

    void downloadFoldersGoWithTheGame()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, location);
        QFETCH(QString, users);
        QFETCH(bool, gameRemoved);
        const QString downloads = m_folder->filePath(QStringLiteral("downloads"));
        QVERIFY(QDir().mkpath(downloads));
        Settings::instance()->setDownloadDir(downloads);
        const QString gameFolder = type == "2" ? downloads + QStringLiteral("/uninst_GBR_eng")
                                   : type == "3" ? downloads + QLatin1Char('/') + location
                                                 : downloads;
        StringMultimap source;
        source.add("size", "1");
        source.add("type", type.toStdString());
        source.add("location", location.toStdString());
        Game game;
        readGame(game, TestSupport::withSource(uninstallEntry("u*", {}, "UninstApp"), source));
        Install install(&game);
        QSignalSpy done(&install, &Install::uninstallDone);
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("InstallLocation"), m_installFolder));
        QVERIFY(TestSupport::writeRegistryValue(
            kUninstallKey, QStringLiteral("QuietUninstallString"),
            gameRemoved ? QStringLiteral("\"%1\" --remove \"%2/e\"").arg(kFakeGame, m_installFolder)
                        : QStringLiteral("\"%1\"").arg(kFakeGame)));
        initializeInstalled(install);
        // Laid out once the start's clean-up has passed: the download's
        // folders, and what the row gives the user.
        const QString made = gameFolder + QStringLiteral("/DemoTorrent/data");
        if (type != "5")
            QVERIFY(QDir().mkpath(made));
        const QString file = gameFolder + QStringLiteral("/DemoTorrent/notes.txt");
        const QString link = gameFolder + QStringLiteral("/elsewhere");
        const QString outside = m_folder->filePath(QStringLiteral("outside"));
        if (users == QLatin1String("file")) {
            QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        } else if (users == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(outside));
            QVERIFY(QFile::link(outside, link));
        }

        LogCapture log;
        install.uninstall();
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
        QCOMPARE(install.isInstalled(), !gameRemoved);
        if (type == "5") {
            QVERIFY(QFileInfo(downloads).isDir());
            return;
        }
        if (!gameRemoved) {
            QVERIFY(QFileInfo(made).isDir());
            return;
        }
        QVERIFY(!QFileInfo::exists(made));
        QCOMPARE(QFileInfo::exists(gameFolder), !users.isEmpty());
        const QString removedLine = QStringLiteral("Removed the empty download folder %1").arg(gameFolder);
        QCOMPARE(log.contains(QStringLiteral("INFO"), removedLine), users.isEmpty());
        if (users == QLatin1String("file"))
            QVERIFY(QFile::exists(file));
        if (users == QLatin1String("link")) {
            QVERIFY(!QFileInfo::exists(gameFolder + QStringLiteral("/DemoTorrent")));
            QVERIFY(QFileInfo(link).isSymLink());
            QVERIFY(QFileInfo(outside).isDir());
        }
    }

    // Deleting an install ends its running uninstaller, and the install
    // announces nothing while it is destroyed.
    void deletedWhileItsUninstallerRuns()
    {
        // Never made: the uninstaller runs until it is ended.
        const QString gate = m_folder->filePath(QStringLiteral("gate"));
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("InstallLocation"), m_installFolder));
        QVERIFY(TestSupport::writeRegistryValue(
            kUninstallKey, QStringLiteral("QuietUninstallString"),
            QStringLiteral("\"%1\" --record \"%2\" --wait-for \"%3\"").arg(kFakeGame, m_record, gate)));
        Game game;
        readGame(game, uninstallEntry("u*", {}, "UninstApp"));
        auto *install = new Install(&game);
        initializeInstalled(*install);
        install->uninstall();
        QCOMPARE(install->getState(), Install::UNINSTALLING);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 15000);
        const qint64 pid = ProcessFixtures::readRecord(m_record).value(QStringLiteral("pid")).toVariant().toLongLong();
        QVERIFY(pid > 0);

        QSignalSpy states(install, &Install::stateChanged);
        QSignalSpy done(install, &Install::uninstallDone);
        delete install;
        QCOMPARE(states.count(), 0);
        QCOMPARE(done.count(), 0);
        QVERIFY(ProcessFixtures::waitUntilEnded(pid));
    }

private:
    // The game found through its Uninstall key, whose command is then run.
    void uninstallThroughKey(Install &install, const QString &command)
    {
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("InstallLocation"), m_installFolder));
        QVERIFY(TestSupport::writeRegistryValue(kUninstallKey, QStringLiteral("QuietUninstallString"), command));
        initializeInstalled(install);
        install.uninstall();
    }

    QTemporaryDir m_workDir;
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_installFolder;
    QString m_record;
};

QTEST_MAIN(TestInstallUninstall)
#include "tst_installuninstall.moc"
