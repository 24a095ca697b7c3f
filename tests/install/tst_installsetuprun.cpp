#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/GlobalStatus.h"
#include "download/Download.h"
#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"
#include "install/Install.h"
#include "platform/RegistryStore.h"
#include "records/StringMultimap.h"
#include "settings/Settings.h"
#include "setup/Setup.h"
#include "support/base/AclEntries.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/client/ClientSetUp.h"
#include "support/desktop/ScriptPage.h"
#include "support/http/HttpFixtureServer.h"
#include "support/install/InstallEventLog.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::HttpFixtureResponse;

namespace {

const QString kId = QStringLiteral("setupgame");
const QString kGameKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Org\\SetupGame");
const QString kInstaller = TestSupport::TestPrograms::path(QStringLiteral("fake_installer"));

QVariant runningValue()
{
    return ClientRegistry::diskValue(ClientRegistry::machineStore().fileName(),
                                     QStringLiteral("RunningInstallers/") + kId);
}

bool installActivity()
{
    return GlobalStatus::instance().hasProcess("Install");
}

} // namespace

// The installer run of a downloaded setup program, against real processes:
// what the page sees, the "running" mark and the "Install" activity.
class TestInstallSetupRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
        Settings::instance()->setPreferredInstallDir(m_workDir.filePath(QStringLiteral("games")));
        QVERIFY(m_server.listen());
        // An empty list: no patch.
        m_server.route(QStringLiteral("/list"), HttpFixtureResponse::ok(QByteArray()));
    }

    void init()
    {
        QVERIFY(ClientRegistry::clearAll());
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        Settings::instance()->setDownloadDir(m_folder->filePath(QStringLiteral("downloads")));
    }

    void cleanup()
    {
        DownloadRepository::instance()->deleteAll();
        GameRepository::instance()->removeGame(kId);
        m_folder.reset();
    }

    void installerRun_data()
    {
        QTest::addColumn<QString>("setup"); // "installer", "text" (not runnable), "text gone", "missing"
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<bool>("stillMarked");

        const QStringList started{"Downloaded->Pending", "Pending->Installing", "installStarted"};
        const QStringList backToDownloaded{"Installing->InstallFailed", "InstallFailed->Downloaded"};
        const QString crashed = QStringLiteral("error setup_failed_to_initialize_or_crashed");
        // The installer writes the detection's value and the executable.
        const QStringList detected{"--setting", kGameKey + "\\Path={F}", "--create", "{F}/e"};

        QTest::newRow("exit 0, detected")
            << "installer" << detected
            << started + QStringList{"Installing->Installed", "Installed->CheckingForPatch", "installDone",
                                     "CheckingForPatch->Installed"}
            << "TRACE Started installer" << false;
        // Without a log it is never seen to start: done comes first.
        QTest::newRow("exit 0 without a log")
            << "quiet installer" << detected
            << QStringList{"Downloaded->Pending", "Pending->Installed", "Installed->CheckingForPatch", "installDone",
                           "CheckingForPatch->Installed"}
            << "TRACE Started installer" << false;
        // An installer that writes its log and ends before the setup looks
        // for it has run all the same: the page is told it was installing.
        QTest::newRow("exit 0, log written before it was looked at")
            << "quick installer" << detected
            << started + QStringList{"Installing->Installed", "Installed->CheckingForPatch", "installDone",
                                     "CheckingForPatch->Installed"}
            << "TRACE Started installer" << false;
        QTest::newRow("exit 0, not detected") << "installer" << QStringList{}
                                              << started + backToDownloaded + QStringList{"installDone"}
                                              << "TRACE Started installer" << false;
        QTest::newRow("exit 1") << "installer" << QStringList{"--exit", "1"}
                                << started + QStringList{crashed} + backToDownloaded << "TRACE Started installer"
                                << false;
        // Any failure reaches the page with a text, the exit code in it.
        QTest::newRow("exit 2") << "installer" << QStringList{"--exit", "2"}
                                << started + QStringList{"error setup_failed_with_exit_code_2"} + backToDownloaded
                                << "TRACE Started installer" << false;
        QTest::newRow("exit 7") << "installer" << QStringList{"--exit", "7"}
                                << started + QStringList{"error setup_failed_with_exit_code_7"} + backToDownloaded
                                << "TRACE Started installer" << false;
        QTest::newRow("crash") << "installer" << QStringList{"--crash"}
                               << started + QStringList{crashed} + backToDownloaded << "TRACE Started installer"
                               << false;
        // Killed before its log: the install leaves "Pending" with the reason.
        QTest::newRow("killed")
            << "killed installer" << QStringList{}
            << QStringList{"Downloaded->Pending", crashed, "Pending->InstallFailed", "InstallFailed->Downloaded"}
            << "TRACE Started installer" << false;
        QTest::newRow("no start, not runnable")
            << "text" << QStringList{}
            << QStringList{"Downloaded->Pending", "error setup_file_is_corrupted", "Pending->InstallFailed",
                           "InstallFailed->Downloaded"}
            << "TRACE Started installer" << false;
        QTest::newRow("no start, file gone")
            << "text gone" << QStringList{}
            << QStringList{"Downloaded->Pending", "error setup_file_could_not_be_found", "Pending->InstallFailed",
                           "InstallFailed->Downloaded"}
            << "TRACE Started installer" << false;
        // Another user who may write in what is made in the download folder
        // ({D}) may change the setup: it is refused, and nothing runs. The
        // page hears that it was not started and which folder is open, not
        // that the file is corrupt (a new download would land there again).
        QTest::newRow("download folder open to another user")
            << "installer in an open folder" << QStringList{}
            << QStringList{"Downloaded->Pending",
                           "error setup_was_not_started\nother_users_may_change_the_folder_{D}",
                           "Pending->InstallFailed", "InstallFailed->Downloaded"}
            << "TRACE Started installer" << false;
        QTest::newRow("start refused") << "missing" << QStringList{}
                                       << QStringList{"Downloaded->Pending", "error setup_file_was_not_found",
                                                      "Pending->InstallFailed"}
                                       << "ERROR Start installer failed" << true;
    }

    void installerRun()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, options);
        QFETCH(QStringList, events);
        QFETCH(QString, lastLine);
        QFETCH(bool, stillMarked);

        const QString gameFolder = m_folder->filePath(QStringLiteral("Game Folder"));
        const QString gate = m_folder->filePath(QStringLiteral("gate"));
        const bool quiet = setup == QLatin1String("quiet installer");
        const bool killed = setup == QLatin1String("killed installer");
        const bool quick = setup == QLatin1String("quick installer");
        const bool openFolder = setup == QLatin1String("installer in an open folder");
        const bool runnable = setup == QLatin1String("installer") || quiet || killed || quick || openFolder;
        const QString record = m_folder->filePath(QStringLiteral("record"));
        const QByteArray text("not a program\n");
        m_server.route(QStringLiteral("/setup.exe"),
                       runnable ? HttpFixtureResponse::file(kInstaller) : HttpFixtureResponse::ok(text));
        const qint64 size = runnable ? QFileInfo(kInstaller).size() : text.size();
        for (QString &option : options)
            option.replace(QStringLiteral("{F}"), gameFolder);
        const QStringList logged{"--log", "{logname}", "--log-lines", "1", "--wait-for", gate};
        const QStringList killedOptions{"--record", record, "--wait-for", gate};
        const QStringList quickOptions{"--log", "{logname}", "--log-lines", "1"};
        const QString downloads = m_folder->filePath(QStringLiteral("downloads"));
        events.replaceInStrings(QStringLiteral("{D}"), downloads);
        if (openFolder) {
            QVERIFY(QDir().mkpath(downloads));
            VLX_SET_ACL((QStringList{QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:65534:rwx"), downloads}));
        }
        Game *game = addGame(size, killed || openFolder ? killedOptions
                                          : (quiet ? QStringList() : quick ? quickOptions : logged) + options);
        QVERIFY(game);

        Install install(game);
        const QString setupFile = m_folder->filePath(QStringLiteral("downloads/setup.exe.tmp"));
        download(install, setupFile);
        if (QTest::currentTestFailed())
            return;
        // No "keep waiting?" box while the test waits for the installer's
        // start: its loop would hold the test, and the gate with it, until the
        // installer's own limit, whenever the installer is slow to start.
        if (auto *setup = qobject_cast<Setup *>(install.getSetupQ()))
            setup->setWaitQuestionForTests(std::numeric_limits<int>::max(), {});

        // What the page and the catalogue see while the installer runs; then
        // the installer may end.
        QVariant markWhileRunning;
        bool activityWhileRunning = false;
        connect(&install, &Install::installStarted, this, [&] {
            markWhileRunning = runningValue();
            activityWhileRunning = installActivity();
            QFile(gate).open(QIODevice::WriteOnly);
        });
        InstallEventLog log(install);
        LogCapture capture;
        if (setup == QLatin1String("missing"))
            QVERIFY(QFile::remove(setupFile));
        install.install();
        // The process starts on a thread of its own and reports through this
        // one's event loop: gone before the report, the file cannot be found.
        if (setup == QLatin1String("text gone"))
            QVERIFY(QFile::remove(setupFile));
        if (killed) {
            const qint64 pid =
                ProcessFixtures::waitForRecord(record).value(QStringLiteral("pid")).toVariant().toLongLong();
            QVERIFY(pid > 0);
            QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
        }

        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 30000);
        QTest::qWait(50);
        QCOMPARE(log.events, events);
        if (events.contains(QStringLiteral("installStarted"))) {
            QCOMPARE(markWhileRunning.toString(), QStringLiteral("running"));
            QVERIFY(activityWhileRunning);
        }
        QCOMPARE(runningValue().toString(), stillMarked ? QStringLiteral("running") : QString());
        QVERIFY(!installActivity());
        QCOMPARE(install.isInstalled(), events.contains(QStringLiteral("Installing->Installed"))
                                            || events.contains(QStringLiteral("Pending->Installed")));
        QVERIFY(!capture.contains(QStringLiteral("ERROR"), QStringLiteral("FAIL! Remove a nonexistent process")));

        const QStringList lines = capture.leveledMessages(QStringLiteral("Install"));
        const int starting = lines.indexOf(QStringLiteral("TRACE Starting installer ") + setupFile);
        QVERIFY2(starting >= 0, qPrintable(lines.join('\n')));
        QCOMPARE(lines.indexOf(lastLine, starting), starting + 1);
        if (openFolder) {
            QVERIFY(!QFile::exists(record));
            QVERIFY(capture.leveledMessages(QStringLiteral("ProcessStarter"))
                        .contains(QStringLiteral("ERROR Not starting %1: its folder %2: a default ACL entry lets "
                                                 "user 65534 write in what is made in it")
                                      .arg(setupFile, downloads)));
        }
    }

    // A download whose written file is no longer its own when it reports
    // done (here replaced by a link to another file) leaves the install
    // without a setup file: the installer run fails at once, and the file
    // the link points to is neither run nor changed.
    void installWithoutASetupFile()
    {
        const QByteArray text("not a program\n");
        m_server.route(QStringLiteral("/setup.exe"), HttpFixtureResponse::ok(text));
        Game *game = addGame(text.size(), {});
        QVERIFY(game);
        const QString other = m_folder->filePath(QStringLiteral("other program"));
        QVERIFY(QFile::copy(kInstaller, other));
        const QFile::Permissions otherMode = QFile::permissions(other);
        // Connected before the install's own receivers: runs first.
        const QMetaObject::Connection swap = connect(DownloadRepository::instance(), &DownloadRepository::added, this,
                                                     [other](Download *added) {
            connect(added, &Download::downloadDone, added, [added, other] {
                const QString written = qobject_cast<DownloadHttp *>(added)->getDownloadedFilePath();
                QFile::remove(written);
                QFile::link(other, written);
            });
        });
        Install install(game);
        install.initialize();
        QVERIFY(install.startDownload());
        disconnect(swap);
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, 30000);
        InstallEventLog log(install);
        LogCapture capture;
        install.install();
        QCOMPARE(log.events, QStringList({"Downloaded->Pending", "Pending->InstallFailed"}));
        QVERIFY(!capture.messages().join('\n').contains(QStringLiteral("Starting installer")));
        QVERIFY(runningValue().isNull());
        QCOMPARE(QFile::permissions(other), otherMode);
        QVERIFY(QFile::exists(other));
    }

    // An installer that ends while the client's "keep waiting?" box is open:
    // the box closes by itself, the install is Installed, and nothing waits
    // for a click.
    void installerEndsWhileTheWaitQuestionIsOpen()
    {
        const QString gameFolder = m_folder->filePath(QStringLiteral("Game Folder"));
        const QString gate = m_folder->filePath(QStringLiteral("gate"));
        m_server.route(QStringLiteral("/setup.exe"), HttpFixtureResponse::file(kInstaller));
        Game *game = addGame(QFileInfo(kInstaller).size(),
                             {"--setting", kGameKey + "\\Path=" + gameFolder, "--create", gameFolder + "/e",
                              "--wait-for", gate});
        QVERIFY(game);
        Install install(game);
        download(install, m_folder->filePath(QStringLiteral("downloads/setup.exe.tmp")));
        if (QTest::currentTestFailed())
            return;
        auto *setup = qobject_cast<Setup *>(install.getSetupQ());
        QVERIFY(setup);
        // The product's own box after three checks of the log, which never comes.
        setup->setWaitQuestionForTests(3, {});
        bool boxSeen = false;
        bool boxLeftOpen = false;
        QTimer poll;
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, this, [&] {
            QWidget *box = QApplication::activeModalWidget();
            if (box && !boxSeen) {
                boxSeen = true;
                QFile(gate).open(QIODevice::WriteOnly);
            } else if (box && install.getState() != Install::PENDING) {
                boxLeftOpen = true;
                box->close();
            }
        });
        poll.start();
        InstallEventLog log(install);
        install.install();
        const QStringList events{"Downloaded->Pending", "Pending->Installed", "Installed->CheckingForPatch",
                                 "installDone", "CheckingForPatch->Installed"};
        QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 30000);
        QVERIFY(boxSeen);
        QVERIFY(!boxLeftOpen);
        QVERIFY(!QApplication::activeModalWidget());
        QTRY_COMPARE_WITH_TIMEOUT(setup->getState(), int(Setup::SETUPFILEREMOVED), 15000);
    }

    // The installer's private folder once had a fixed name in the shared
    // temporary folder: another user who made it first stopped every
    // install. That name taken by another user (or opened to all where no
    // other user can be made) stops nothing now.
    void installWithOldTempNameTaken()
    {
        const QString taken = qEnvironmentVariable("TMPDIR", QStringLiteral("/tmp"))
                              + QStringLiteral("/vlx-temp-%1").arg(geteuid());
        // Only in the test's own temporary folder, which it may take over.
        QVERIFY(qEnvironmentVariableIsSet("TMPDIR"));
        QDir(taken).removeRecursively();
        QVERIFY(QDir().mkdir(taken));
        const auto release = qScopeGuard([taken] { QDir(taken).removeRecursively(); });
        if (geteuid() == 0)
            QCOMPARE(::chown(QFile::encodeName(taken).constData(), 65534, 65534), 0);
        else
            QCOMPARE(::chmod(QFile::encodeName(taken).constData(), 0777), 0);

        const QString gameFolder = m_folder->filePath(QStringLiteral("Game Folder"));
        m_server.route(QStringLiteral("/setup.exe"), HttpFixtureResponse::file(kInstaller));
        Game *game = addGame(QFileInfo(kInstaller).size(),
                             {"--log", "{logname}", "--log-lines", "1", "--setting",
                              kGameKey + "\\Path=" + gameFolder, "--create", gameFolder + "/e"});
        QVERIFY(game);
        Install install(game);
        LogCapture capture;
        install.initialize();
        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, 30000);
        install.install();
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 30000);
        QVERIFY(capture.messages().filter(QStringLiteral("No private temporary folder")).isEmpty());
        QVERIFY(QFile::exists(gameFolder + QStringLiteral("/e")));
    }

    // The page chooses where a download goes only before it starts. A name,
    // folder, address or identifier the page sets once it has started is
    // refused with a WARN; whatever it sets, the installer that runs is the
    // file the download wrote, and no other file is run, made executable or
    // removed.
    void pageCannotRedirectTheInstaller_data()
    {
        QTest::addColumn<QString>("call"); // the page's script once the download has started
        QTest::addColumn<QString>("refused"); // what the WARN names; empty for none
        QTest::newRow("file name: another file") << "download.setDestFileName('{victim}')" << "file name";
        QTest::newRow("file name: a link") << "download.setDestFileName('{link}')" << "file name";
        QTest::newRow("file name: through ..") << "download.setDestFileName('{dotdot}')" << "file name";
        QTest::newRow("file name property") << "download.destFileName = '{victim}'" << "file name";
        QTest::newRow("folder: another one") << "download.overrideDownloadDir('{outside}')" << "folder";
        QTest::newRow("folder: a link") << "download.overrideDownloadDir('{folderLink}')" << "folder";
        QTest::newRow("folder: through ..") << "download.overrideDownloadDir('{downloads}/..')" << "folder";
        QTest::newRow("folder property") << "download.downloadDir = '{outside}'" << "folder";
        QTest::newRow("folder reset") << "download.resetDownloadDir()" << "folder";
        QTest::newRow("address") << "download.setUrl('{server}/victim.exe')" << "address";
        QTest::newRow("identifier") << "download.setIdentifier('..')" << "identifier";
        // The setup installs into the game's folder whatever the page set.
        QTest::newRow("setup's install folder") << "install.getSetupQ().setInstallPath('{outside}')" << "";
        // The running download keeps the folder it was made with.
        QTest::newRow("download folder setting") << "Settings.setDownloadDir('{outside}')" << "";
    }

    void pageCannotRedirectTheInstaller()
    {
        QFETCH(QString, call);
        QFETCH(QString, refused);
        const QString gameFolder = m_folder->filePath(QStringLiteral("Game Folder"));
        const QString downloads = Settings::instance()->getDownloadDir();
        QVERIFY(QDir().mkpath(downloads));
        // Another program of the user's, not executable: taken for the
        // installer, it would be made executable, run and removed.
        const QString outside = m_folder->filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        const QString victim = outside + QStringLiteral("/victim.exe");
        QVERIFY(QFile::copy(kInstaller, victim));
        QVERIFY(QFile::setPermissions(victim, QFile::ReadOwner | QFile::WriteOwner));
        const QFile::Permissions victimMode = QFile::permissions(victim);
        const QString link = downloads + QStringLiteral("/link.exe");
        QVERIFY(QFile::link(victim, link));
        const QString folderLink = m_folder->filePath(QStringLiteral("folder link"));
        QVERIFY(QFile::link(outside, folderLink));
        m_server.route(QStringLiteral("/setup.exe"), HttpFixtureResponse::file(kInstaller));
        m_server.route(QStringLiteral("/victim.exe"), HttpFixtureResponse::file(kInstaller));
        Game *game = addGame(QFileInfo(kInstaller).size(),
                             {"--setting", kGameKey + "\\Path=" + gameFolder, "--create", gameFolder + "/e"});
        QVERIFY(game);
        Install install(game);
        install.initialize();
        InstallEventLog events(install);
        LogCapture capture;

        TestSupport::ScriptPage page;
        page.expose(QStringLiteral("install"), &install);
        page.expose(QStringLiteral("Settings"), Settings::instance());
        call.replace(QStringLiteral("{victim}"), victim)
            .replace(QStringLiteral("{link}"), link)
            .replace(QStringLiteral("{dotdot}"), downloads + QStringLiteral("/../outside/victim.exe"))
            .replace(QStringLiteral("{outside}"), outside)
            .replace(QStringLiteral("{folderLink}"), folderLink)
            .replace(QStringLiteral("{downloads}"), downloads)
            .replace(QStringLiteral("{server}"), m_server.url(QStringLiteral("/")).toString().chopped(1));
        QVERIFY(page.evaluate(QStringLiteral("install.startDownload()")).toBool());
        page.evaluate(QStringLiteral("var download = install.getDownloadQ(); ") + call);
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, 30000);
        page.evaluate(QStringLiteral("install.install()"));
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 30000);
        auto *setup = qobject_cast<Setup *>(install.getSetupQ());
        QVERIFY(setup);
        QTRY_COMPARE_WITH_TIMEOUT(setup->getState(), int(Setup::SETUPFILEREMOVED), 15000);

        const QString ownFile = downloads + QStringLiteral("/setup.exe.tmp");
        QVERIFY2(capture.contains(QStringLiteral("Starting installer ") + ownFile),
                 qPrintable(capture.messages().join('\n')));
        QVERIFY(!QFile::exists(ownFile));
        QVERIFY(QFile::exists(gameFolder + QStringLiteral("/e")));
        QCOMPARE(QFile::permissions(victim), victimMode);
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(), victim);
        QVERIFY(QFileInfo(folderLink).isSymLink());
        QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList{QStringLiteral("victim.exe")});
        QCOMPARE(QDir(downloads).entryList(QDir::Files | QDir::System),
                 QStringList{QStringLiteral("link.exe")});
        const QString warning = QStringLiteral("Refusing a change of the %1 of download '%2' after it has started")
                                    .arg(refused, kId);
        QCOMPARE(capture.contains(QStringLiteral("WARN"), warning), !refused.isEmpty());
        QVERIFY(!events.events.isEmpty());
    }

private:
    // Downloads the game's setup program, which the download writes to
    // setupFile.
    void download(Install &install, const QString &setupFile)
    {
        install.initialize();
        QCOMPARE(install.getState(), Install::NONE);
        QVERIFY(install.startDownload());
        // The installer is the file the HTTP download wrote, "<name>.tmp".
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, 30000);
        QVERIFY(QFile::exists(setupFile));
    }

    // The game as the catalogue holds it: a setup program of the given size
    // on the loopback server, found installed through its own key.
    Game *addGame(qint64 size, const QStringList &setupParameters)
    {
        // A game list source of type 5 names no address.
        StringMultimap source;
        source.add("size", size);
        source.add("type", "5");
        StringMultimap entry = TestSupport::gameEntryWithSource("Setup Game", "120", source);
        entry.add("id", kId.toStdString());
        entry.add("reg_bases", kGameKey.toStdString());
        entry.add("reg_instdir_keys", "Path");
        for (const QString &parameter : setupParameters)
            entry.add("setup_parms", parameter.toStdString());
        if (!GameRepository::instance()->addGame(kId, entry))
            return nullptr;
        Game *game = GameRepository::instance()->findByIdentifier(kId);
        // The plain HTTP address and the patch list's come with the
        // catalogue's other form, which states the sizes anew.
        const QVariantMap download{{QStringLiteral("http"), m_server.url("/setup.exe").toString()}};
        const QVariantMap installation{{QStringLiteral("patchinfourl"), m_server.url("/list").toString()},
                                       {QStringLiteral("logsize"), 1}};
        game->readFromVariantMap(kId, {{QStringLiteral("download"), download},
                                       {QStringLiteral("downloadsize"), size},
                                       {QStringLiteral("installation"), installation}});
        return game;
    }

    QTemporaryDir m_workDir;
    std::unique_ptr<QTemporaryDir> m_folder;
    TestSupport::HttpFixtureServer m_server;
};

QTEST_MAIN(TestInstallSetupRun)
#include "tst_installsetuprun.moc"
