/*
 * Checks what Install::initialize does for a game that is already installed: it creates the mutex
 * watchers, clears away left-over downloads, deletes hostile autorun values and begins a patch
 * check. A test describes the game in a StringMultimap, reads it into a Game, gives it an empty
 * patch list and runs initialize; the steps done inside the call are checked right after it, while
 * file removal and the patch answer are awaited. Before each test the registry key is pointed at a
 * new folder with an empty program "e", through which the game is found. The download folder is
 * shared by the whole run, so tests use ids of their own or remove the files they expect to
 * survive.
 */
#include "catalogue/Game.h"
#include "download/DownloadExternal.h"
#include "install/Install.h"
#include "platform/RegistryStore.h"
#include "settings/Settings.h"
#include "setup/Setup.h"
#include "support/base/TestSandbox.h"
#include "support/registry/ClientRegistry.h"
#include "support/client/ClientSetUp.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/logs/LogCapture.h"
#include "support/catalogue/PatchListFixture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/RegistryKey.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/DownloadTorrent.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

const QString kGameKey = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Org\\Init");
const QString kRunKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// An installed game found through its own key (folder in "Path", executable
// "e"), with the given "app_mutex" values and hostile autorun entries.
StringMultimap initEntry(const QStringList &localeMutex, const QStringList &mutex, const QStringList &hostile)
{
    // Both child maps are added even when they are empty, so a row without mutex values tests
    // empty settings, not missing ones.
    StringMultimap game = TestSupport::installedGameEntry("init", "u", kGameKey.toStdString());
    // The same key is repeated for each entry, and an empty entry is passed on as well;
    // hostileValues relies on that.
    for (const QString &entry : hostile)
        game.add("hostile_autorun_keys", entry.toStdString());
    StringMultimap localeSettings;
    for (const QString &value : localeMutex)
        localeSettings.add("app_mutex", value.toStdString());
    game.addChild("LocaleSettings", localeSettings);
    StringMultimap settings;
    for (const QString &value : mutex)
        settings.add("app_mutex", value.toStdString());
    game.addChild("Settings", settings);
    return game;
}

// A game installed in the folder "Path" of kGameKey names, downloaded from
// `source`.
StringMultimap installedEntry(const QString &id, const StringMultimap &source)
{
    // Uses the same registry key as initEntry, so the folder made in init counts as this game's
    // too, whatever its id.
    StringMultimap entry = TestSupport::gameEntryWithSource(id.toStdString(), "1", source);
    entry.add("id", id.toStdString());
    entry.add("reg_bases", kGameKey.toStdString());
    entry.add("reg_instdir_keys", "Path");
    return entry;
}

// The state changes as "previous->new".
QStringList changes(const QSignalSpy &spy)
{
    QStringList seen;
    // Argument 0 of stateChanged is the sender; 1 and 2 are the previous and the new state, giving
    // for example "Installed->CheckingForPatch".
    for (const QList<QVariant> &arguments : spy)
        seen << arguments.at(1).toString() + QStringLiteral("->") + arguments.at(2).toString();
    return seen;
}

bool isRunning(qint64 pid)
{
    // A wait of 0 ms is a plain look at the process: no end seen means that it runs.
    return !ProcessFixtures::waitUntilEnded(pid, 0);
}

} // namespace

class TestInstallInitialization : public QObject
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
        // Clearing comes first, so that it cannot remove the "Path" written below.
        QVERIFY(ClientRegistry::clearAll());
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        QFile exe(m_folder->filePath(QStringLiteral("e")));
        QVERIFY(exe.open(QIODevice::WriteOnly));
        auto key = TestSupport::openRegistryKey(kGameKey);
        key->setValue(QStringLiteral("Path"), m_folder->path());
        // Written through to the store, so that an Install opening the key for itself finds the
        // folder.
        QVERIFY(key->sync());
    }

    void appMutexWatchers_data()
    {
        QTest::addColumn<QStringList>("localeMutex");
        QTest::addColumn<QStringList>("mutex");
        QTest::addColumn<QStringList>("watched");
        QTest::newRow("two names in Settings") << QStringList{} << QStringList{"one|two"} << QStringList{"one", "two"};
        // A value in LocaleSettings replaces the one in Settings; the two are not joined.
        QTest::newRow("LocaleSettings first") << QStringList{"loc"} << QStringList{"set"} << QStringList{"loc"};
        QTest::newRow("first value only") << QStringList{} << QStringList{"a", "b"} << QStringList{"a"};
        // Splitting at "|" keeps empty parts: "a||b|" gives "a", "", "b" and "", so four watchers,
        // two of them without a name.
        QTest::newRow("empty parts kept") << QStringList{} << QStringList{"a||b|"} << QStringList{"a", "", "b", ""};
        // What counts is that LocaleSettings has a value, not what it holds: the empty one still
        // keeps "set" from being used.
        QTest::newRow("empty first value") << QStringList{""} << QStringList{"set"} << QStringList{""};
        QTest::newRow("none") << QStringList{} << QStringList{} << QStringList{};
    }

    void appMutexWatchers()
    {
        QFETCH(QStringList, localeMutex);
        QFETCH(QStringList, mutex);
        QFETCH(QStringList, watched);
        Game game;
        game.readFromGameList(QStringLiteral("init"), initEntry(localeMutex, mutex, {}));
        TestSupport::giveEmptyPatchList(game);
        Install install(&game);
        // Attached before initialize, because the first change is announced while that call is
        // still running.
        QSignalSpy states(&install, &Install::stateChanged);
        LogCapture log;
        install.initialize();
        // INSTALLED is written directly; the patch check is the first change announced.
        QCOMPARE(install.getState(), Install::CHECKINGFORPATCH);
        QVERIFY(install.isInstalled());
        QCOMPARE(changes(states), QStringList{QStringLiteral("Installed->CheckingForPatch")});
        // The answer to the patch check needs the event loop, which runs during this wait.
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
        QCOMPARE(changes(states), QStringList({"Installed->CheckingForPatch", "CheckingForPatch->Installed"}));
        QStringList created;
        for (const LogCapture::Line &line : log.lines()) {
            if (line.message.startsWith(QStringLiteral("Creating AppMutexWatcher for mutex"))) {
                QCOMPARE(line.level, QStringLiteral("INFO"));
                // Takes what lies between the first and the last quote: a message ending in "one"
                // with its quotes gives one, and a pair of quotes with nothing inside gives an
                // empty name, which must be kept for the comparison.
                created.append(line.message.section(QLatin1Char('"'), 1, -2));
            }
        }
        QCOMPARE(created, watched);
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("done createAndInitSetup")));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("done Install::initialize")));
        // An empty name fails on every test of its watcher.
        const QString keyError = QStringLiteral("AppMutex reported error: KeyError (%1)").arg(int(SystemMutex::KeyError));
        if (watched.contains(QString())) {
            // Two errors per nameless watcher: "a||b|" has two of them and needs four. One test
            // each would give only two, so the count shows that testing goes on after a failure.
            QTRY_VERIFY_WITH_TIMEOUT(log.messages().count(keyError) >= 2 * watched.count(QString()), 15000);
        } else {
            // With no error expected there is nothing to wait for, so a fixed time is allowed in
            // which a wrong one could appear.
            QTest::qWait(700);
            QVERIFY(!log.messages().join('\n').contains(QStringLiteral("AppMutex reported error")));
        }

        // A second initialisation replaces the watchers: the errors come at the same pace.
        states.clear();
        install.initialize();
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
        QCOMPARE(changes(states), QStringList({"Installed->CheckingForPatch", "CheckingForPatch->Installed"}));
    }

    // Each hostile value is deleted; the program its data names is ended when
    // it runs as the same user.
    void hostileValues()
    {
        ProcessFixtures::SharedProgramFolder programs;
        QVERIFY(programs.isValid());
        // Processes are ended by name, so the names must not match anything else that runs on the
        // machine.
        const QString victimName = ProcessFixtures::uniqueName(QStringLiteral("hv"));
        const QString otherName = ProcessFixtures::uniqueName(QStringLiteral("ho"));
        const QString victim = programs.copy(QStringLiteral("victim"), victimName);
        const QString other = programs.copy(QStringLiteral("victim"), otherName);
        ProcessFixtures::ProcessGuard guard;
        const qint64 victimPid = guard.start(victim);
        QVERIFY(victimPid > 0);
        // Until the child has loaded its program it goes by another name, and ending it by name
        // would miss it.
        QVERIFY(ProcessFixtures::waitForName(victimPid, victimName));
        const bool asOther = ProcessFixtures::runningAsRoot();
        // Another user's process can be started only by root. Otherwise the pid is 0 and its
        // checks are skipped, but its registry value is written and handled all the same.
        const qint64 otherPid = asOther ? guard.start(other, {}, ProcessFixtures::kOtherUid) : 0;
        if (asOther)
            QVERIFY(ProcessFixtures::waitForName(otherPid, otherName));

        auto run = TestSupport::openRegistryKey(kRunKey);
        // The data is a Windows path, of which the part after the last backslash is taken as the
        // process name.
        run->setValue(QStringLiteral("Victim"), QStringLiteral("C:\\Games\\") + victimName);
        run->setValue(QStringLiteral("Other"), QStringLiteral("C:\\Games\\") + otherName);
        // Here the part after the last backslash is the name followed by a quote and " -q". No
        // process is called that, but the value is still deleted.
        run->setValue(QStringLiteral("Quoted"), QStringLiteral("\"C:\\x\\") + victimName + QStringLiteral("\" -q"));
        run->setValue(QStringLiteral("Kept"), QStringLiteral("kept"));
        QVERIFY(run->sync());

        // Besides the plain entries there are an empty one, a repeated one, one that names no
        // existing value, and one with "..": that is not resolved to the parent key, so "Kept"
        // survives.
        const QStringList hostile{kRunKey + QStringLiteral("\\Victim"), QString(), kRunKey + QStringLiteral("\\Other"),
                                  kRunKey + QStringLiteral("\\Victim"), kRunKey + QStringLiteral("\\Quoted"),
                                  kRunKey + QStringLiteral("\\..\\Kept"), kRunKey + QStringLiteral("\\Missing")};
        Game game;
        game.readFromGameList(QStringLiteral("init"), initEntry({}, {}, hostile));
        TestSupport::giveEmptyPatchList(game);
        Install install(&game);
        LogCapture log;
        install.initialize();
        // The installed road in its order: setup, left-over setup program, hostile values, patch check.
        const QStringList messages = log.messages();
        // Starts below the first index, so that a step found at 0 passes. A step not found gives
        // -1, which is never greater than `previous`, so a missing message fails as well as one
        // out of order.
        int previous = -1;
        // The texts must equal the logged messages letter for letter, spelling included. They are
        // looked up right after the call, so these steps are finished when initialize returns.
        for (const QString &step : {QStringLiteral("done createAndInitSetup"), QStringLiteral("Initialising Setup objkect"),
                                    QStringLiteral("Initialised Setup object"),
                                    QStringLiteral("Dealing with hostile process key ") + hostile.first(),
                                    QStringLiteral("Install::checkForPatches"), QStringLiteral("done Install::initialize")}) {
            const int at = messages.indexOf(step);
            QVERIFY2(at > previous, qPrintable(step));
            previous = at;
        }

        QVERIFY(ProcessFixtures::waitUntilEnded(victimPid));
        // Looked at only after the victim is seen to be gone, when the ending of processes is
        // over.
        if (asOther)
            QVERIFY(isRunning(otherPid));
        // A newly opened handle shows what is in the store, not what `run` remembers having
        // written.
        auto after = TestSupport::openRegistryKey(kRunKey);
        QCOMPARE(after->allKeys(), QStringList{QStringLiteral("Kept")});
        QStringList terminating;
        for (const QString &line : log.leveledMessages(QStringLiteral("Install"))) {
            if (line.startsWith(QStringLiteral("DEBUG Terminating ")))
                terminating.append(line.mid(18));
        }
        // The second entry naming the same value reads nothing and ends nothing.
        QCOMPARE(terminating, (QStringList{victimName, otherName, victimName + QStringLiteral("\" -q")}));
        // Each entry is logged when its turn comes, the empty, repeated and missing ones included,
        // so none of them stops the loop.
        for (const QString &entry : hostile)
            QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Dealing with hostile process key ") + entry));
    }

    // An entry without a backslash names no value: skipped with a warning; the
    // entries after it are still dealt with.
    void hostileEntryWithoutBackslash()
    {
        auto run = TestSupport::openRegistryKey(kRunKey);
        // No process bears this name. The value must be deleted and the line logged even when
        // there is nothing to end.
        run->setValue(QStringLiteral("Gone"), QStringLiteral("C:\\vlx-no-such-program"));
        QVERIFY(run->sync());
        Game game;
        game.readFromGameList(QStringLiteral("init"),
                              initEntry({}, {}, {QStringLiteral("NoBackslash"), kRunKey + QStringLiteral("\\Gone")}));
        TestSupport::giveEmptyPatchList(game);
        Install install(&game);
        LogCapture log;
        install.initialize();
        QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("Hostile process key NoBackslash names no value; skipped")));
        QVERIFY(log.contains(QStringLiteral("DEBUG"), QStringLiteral("Terminating vlx-no-such-program")));
        // Emptiness shows that the entry after the faulty one was still carried out.
        QVERIFY(TestSupport::openRegistryKey(kRunKey)->allKeys().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
    }

    // The setup program an earlier installation left in the download folder
    // is removed in the background; a folder of that name, or a file that is
    // not the download's own, is left alone.
    // A download kept by a downloader program or a torrent leaves no file in
    // the download folder: one named like the end of its source name or
    // torrent reference is someone else's and stays.
    void leftOverSetupProgram_data()
    {
        // An empty type stands for an HTTP address given in the answer map; the other values go
        // into the catalogue source as they are.
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("leaf");
        QTest::addColumn<bool>("asFolder");
        QTest::addColumn<bool>("removed");
        // The client's own download writes "<name>.tmp": a file of the bare
        // name was never its own.
        QTest::newRow("file") << QByteArray() << "http://dl.example/games/setup.exe" << "setup.exe.tmp" << false
                              << true;
        // The closing slash is ignored when the file name is taken from the address, so the name
        // is still "setup.exe" and the file "setup.exe.tmp".
        QTest::newRow("address ends with /")
            << QByteArray() << "http://dl.example/games/setup.exe/" << "setup.exe.tmp" << false << true;
        QTest::newRow("folder of that name")
            << QByteArray() << "http://dl.example/games/setup.exe" << "setup.exe.tmp" << true << false;
        QTest::newRow("file the download never writes")
            << QByteArray() << "http://dl.example/games/setup.exe" << "setup.exe" << false << false;
        // Taking what follows the last slash, as for an HTTP address, would give "game.torrent"
        // here and hit a file that is not the client's.
        QTest::newRow("torrent reference")
            << QByteArray("2") << "game|0123abcd|http://dl.example/games/game.torrent" << "game.torrent" << false
            << false;
        QTest::newRow("external source name") << QByteArray("3") << "init_src" << "init_src" << false << false;
    }

    void leftOverSetupProgram()
    {
        QFETCH(QByteArray, type);
        QFETCH(QString, address);
        QFETCH(QString, leaf);
        QFETCH(bool, asFolder);
        QFETCH(bool, removed);
        const QString candidate = Settings::instance()->getDownloadDir() + QLatin1Char('/') + leaf;
        // For the folder row a file is put inside, so that the candidate itself becomes a folder
        // that is not empty.
        const QString written = asFolder ? candidate + QStringLiteral("/inside") : candidate;
        // Creates the folder the file goes into: the download folder, or the candidate when that
        // is to be a folder.
        QVERIFY(QDir().mkpath(QFileInfo(written).absolutePath()));
        QVERIFY(QFile(written).open(QIODevice::WriteOnly));

        Game game;
        // An HTTP address comes with the answer map, the other kinds with the
        // catalogue's source.
        if (type.isEmpty()) {
            game.readFromGameList(QStringLiteral("init"), initEntry({}, {}, {}));
            game.readFromVariantMap(QStringLiteral("init"),
                                    {{QStringLiteral("download"), QVariantMap{{QStringLiteral("http"), address}}}});
        } else {
            StringMultimap source;
            source.add("size", "1");
            source.add("type", type.toStdString());
            source.add("location", address.toStdString());
            game.readFromGameList(QStringLiteral("init"), TestSupport::withSource(initEntry({}, {}, {}), source));
        }
        TestSupport::giveEmptyPatchList(game);
        Install install(&game);
        LogCapture log;
        install.initialize();
        // Both lines are expected in every row: the step runs even when there is nothing for it to
        // remove.
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Initialising Setup objkect")));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("Initialised Setup object")));
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
        // A file that must stay is checked through the path the setup would use. When that is a
        // different path, no waiting is needed to know the file is left alone.
        if (!removed && !asFolder) {
            const auto *setup = qobject_cast<Setup *>(install.getSetupQ());
            QVERIFY(setup);
            QVERIFY(setup->getExeWithPath() != candidate);
            QVERIFY(QFile::exists(candidate));
            // The download folder outlives the row, so the survivor is taken away by hand.
            QVERIFY(QFile::remove(candidate));
        } else if (asFolder) {
            // The folder bears the very name the download would use, so only time can show that
            // the background removal leaves it alone.
            QTest::qWait(500);
            QVERIFY(QFile::exists(written));
            QVERIFY(TestSupport::TestSandbox::removeFolder(candidate));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(candidate), 15000);
        }
    }

    // A client ended between the installer and the removal of the download
    // left the download behind, one ended between a patching and its
    // archive's removal the archive: the next start finds the game installed
    // and removes what the download and the patch wrote, and nothing else.
    // One ended while the background remover removed a file left it under
    // the remover's ".DEAD" name, and earlier versions, ended in the next
    // start's pass, under ".DEAD.DEAD": those go too, for every kind.
    void completedDownloadRemovedAtStart_data()
    {
        // Chooses how the game was downloaded, and with it the folder, the source and the file
        // that must survive.
        QTest::addColumn<QString>("kind");
        // Below the download's folder; "<copy>" stands for the torrent's
        // saved copy.
        QTest::addColumn<QStringList>("left");
        // After a full torrent download the payload files and the saved copy of the torrent are
        // left. The rows below put the remover's suffixes on them in different mixtures.
        QTest::newRow("torrent") << "torrent" << QStringList{"game/setup.exe", "game/data/pack.bin", "<copy>"};
        QTest::newRow("torrent, killed in the remover's passes")
            << "torrent" << QStringList{"game/setup.exe.DEAD", "game/data/pack.bin.DEAD.DEAD", "<copy>.DEAD.DEAD"};
        QTest::newRow("torrent, copy under its .DEAD name")
            << "torrent" << QStringList{"game/setup.exe.DEAD.DEAD", "game/data/pack.bin", "<copy>.DEAD"};
        QTest::newRow("external downloader") << "external" << QStringList{"game.bin"};
        QTest::newRow("external downloader, killed in the remover's passes")
            << "external" << QStringList{"game.bin.DEAD", "game.bin.DEAD.DEAD"};
        // The client's own download writes "game.bin.tmp", so the suffixes come after ".tmp".
        QTest::newRow("HTTP, killed in the remover's passes")
            << "http" << QStringList{"game.bin.tmp.DEAD", "game.bin.tmp.DEAD.DEAD"};
    }
    void completedDownloadRemovedAtStart()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, left);
        // Each row gets an id of its own, "left1", "left2" and so on, because the download folder
        // is shared and files of an earlier row must not be taken for this one's.
        static int round = 0;
        const QString id = QStringLiteral("left%1").arg(++round);
        StringMultimap source;
        source.add("size", "1");
        QString folder;
        QString copy;
        QString kept;
        if (kind == QLatin1String("torrent")) {
            folder = Settings::instance()->getDownloadDirForGame(id);
            // Also writes the payload below `folder`, so the two files have to be removed before
            // the row's own selection is laid out.
            const QByteArray data = TestSupport::TorrentSeeder::makeTorrent(
                folder, QStringLiteral("game"),
                {{QStringLiteral("setup.exe"), "installer"}, {QStringLiteral("data/pack.bin"), QByteArray(5000, 'p')}});
            // The row says what is left.
            QVERIFY(QFile::remove(folder + QStringLiteral("/game/setup.exe")));
            QVERIFY(QFile::remove(folder + QStringLiteral("/game/data/pack.bin")));
            copy = DownloadTorrent::getResumeFilename(id);
            for (const QString &name : qAsConst(left)) {
                if (!name.startsWith(QLatin1String("<copy>")))
                    continue;
                // "<copy>" is six characters long, so mid(6) is the suffix: "<copy>.DEAD" becomes
                // the copy's path with ".DEAD". The copy gets the real torrent bytes, whose digest
                // goes into the location below; the payload files may be empty.
                QFile copyFile(copy + name.mid(6));
                QVERIFY(copyFile.open(QIODevice::WriteOnly) && copyFile.write(data) == data.size());
            }
            // Lies in the torrent's own folder but is not listed in the torrent, so removing the
            // folder as a whole would fail the test.
            kept = folder + QStringLiteral("/game/saves.dat");
            source.add("type", "2");
            source.add("location", "game|" + TestSupport::TorrentSeeder::digestOf(data).toStdString()
                                       + "|http://127.0.0.1:9/game.torrent");
        } else if (kind == QLatin1String("external")) {
            // The external downloader has a folder per game and locale, such as "left4_GBR_eng".
            // The file to be kept lies one level above it.
            folder = Settings::instance()->getDownloadDir() + QLatin1Char('/') + id + QLatin1Char('_')
                + Settings::instance()->getLocale();
            kept = Settings::instance()->getDownloadDir() + QStringLiteral("/other.bin");
            source.add("type", "1");
            source.add("location", "http://127.0.0.1:9/files/game.bin");
            source.add("filename", "game.bin");
        } else {
            folder = Settings::instance()->getDownloadDir();
            // The bare name without ".tmp", which the download never writes, next to the files
            // that must go.
            kept = folder + QStringLiteral("/game.bin");
            source.add("type", "5");
        }
        QStringList downloaded;
        for (const QString &name : qAsConst(left)) {
            const QString path =
                name.startsWith(QLatin1String("<copy>")) ? copy + name.mid(6) : folder + QLatin1Char('/') + name;
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile file(path);
            // A saved copy was written above, and opening it for writing would empty it; the
            // exists test comes first for that reason.
            QVERIFY(file.exists() || file.open(QIODevice::WriteOnly));
            downloaded << path;
        }
        QVERIFY(QFile(kept).open(QIODevice::WriteOnly));
        // Named after the game's id and placed in the download folder itself for all kinds, so a
        // patch archive is expected to go in each row.
        const QString patchArchive =
            Settings::instance()->getDownloadDir() + QLatin1Char('/') + id + QStringLiteral("patch2_patch.zip.tmp");
        QVERIFY(QFile(patchArchive).open(QIODevice::WriteOnly));
        downloaded << patchArchive;
        const StringMultimap entry = installedEntry(id, source);

        Game game;
        game.readFromGameList(id, entry);
        // Only this kind gets its address through the answer map, as its source holds no location.
        if (kind == QLatin1String("http")) {
            const QVariantMap download{{QStringLiteral("http"), QStringLiteral("http://127.0.0.1:9/files/game.bin")}};
            game.readFromVariantMap(id, {{QStringLiteral("download"), download}});
        }
        TestSupport::giveEmptyPatchList(game);
        Install install(&game);
        install.initialize();
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
        // Removal runs in the background, so each path is polled until it is gone.
        for (const QString &path : qAsConst(downloaded))
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(path), 15000);
        // Checked last, when the remover has dealt with the files it was meant to take.
        QVERIFY(QFile::exists(kept));
        QVERIFY(QFile::remove(kept));
    }

    // A link in place of an installed game's download folder leads to a
    // folder of the user's: the next start removes nothing through it,
    // whatever names the files there bear, and says why.
    void linkInPlaceOfDownloadFolder_data()
    {
        // The refusal is the beginning of the message to look for. The HTTP row goes through the
        // external downloader and so shares its text.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("torrent") << "torrent" << "Not removing the completed download of ";
        QTest::newRow("external downloader") << "external" << "Not deleting the files of ";
        QTest::newRow("HTTP through the external downloader") << "http" << "Not deleting the files of ";
    }
    void linkInPlaceOfDownloadFolder()
    {
        QFETCH(QString, kind);
        QFETCH(QString, refusal);
        static int round = 0;
        const QString id = QStringLiteral("linked%1").arg(++round);
        // Stands for the user's folder, outside the download folder. It bears the names the
        // download would have, so only the link can be the reason for leaving the files alone.
        QTemporaryDir users;
        QVERIFY(users.isValid());
        StringMultimap source;
        source.add("size", "1");
        QString folder;
        if (kind == QLatin1String("torrent")) {
            folder = Settings::instance()->getDownloadDirForGame(id);
            const QByteArray data = TestSupport::TorrentSeeder::makeTorrent(
                users.path(), QStringLiteral("game"),
                {{QStringLiteral("setup.exe"), "installer"}, {QStringLiteral("data/pack.bin"), QByteArray(5000, 'p')}});
            // The saved copy lies in the user's folder too, under the name it would have in the
            // download folder, so it can be found through the link.
            QFile copy(users.filePath(QStringLiteral("Download__%1.vlxp2p").arg(id)));
            QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(data) == data.size());
            source.add("type", "2");
            source.add("location", "game|" + TestSupport::TorrentSeeder::digestOf(data).toStdString()
                                       + "|http://127.0.0.1:9/game.torrent");
        } else {
            // Gives "linked3_GBR_eng" for the HTTP row, as the folder is named by id and locale,
            // and "linked2_src" for the external one.
            const QString sourceName = id + (kind == QLatin1String("http") ? QLatin1Char('_') + Settings::instance()->getLocale()
                                                                           : QStringLiteral("_src"));
            folder = Settings::instance()->getDownloadDir() + QLatin1Char('/') + sourceName;
            // One plain file, one under the remover's suffix and one further name, each with
            // content of its own, so that an overwritten file is noticed as well as a deleted one.
            for (const char *name : {"game.bin", "game.bin.DEAD", "version.txt"}) {
                QFile file(users.filePath(QString::fromLatin1(name)));
                QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray("the user's ") + name) > 0);
            }
            if (kind == QLatin1String("http")) {
                source.add("type", "1");
                source.add("location", "http://127.0.0.1:9/files/game.bin");
                source.add("filename", "game.bin");
            } else {
                // A source of type 3 holds only a name. The record behind it has to be registered
                // first, or there would be nothing the name could lead to.
                StringMultimap record;
                record.add("type", DownloadExternal::kDownloaderType);
                record.add("primary_filename", "game.bin");
                record.add("url", "http://127.0.0.1:9/files/game.bin");
                QVERIFY(DownloadExternal::addSource(sourceName.toStdString(), record));
                source.add("type", "3");
                source.add("location", sourceName.toStdString());
            }
        }
        // What the user's folder holds, byte for byte.
        QMap<QString, QByteArray> usersFiles;
        // Read once all files are in place and before the link exists. Hidden files are included
        // so that none escapes the comparison.
        QDirIterator walk(users.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            QFile file(walk.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            usersFiles.insert(file.fileName(), file.readAll());
        }
        // With an empty map untouched() would be true whatever happened. Each kind puts exactly
        // three files there.
        QVERIFY(usersFiles.size() >= 3);
        // The first argument is the target, the second the name of the link: the path of the
        // download folder now leads to the user's folder.
        QVERIFY(QFile::link(users.path(), folder));
        // Removed all the same: it lies in the download folder itself.
        const QString patchArchive =
            Settings::instance()->getDownloadDir() + QLatin1Char('/') + id + QStringLiteral("patch2_patch.zip.tmp");
        QVERIFY(QFile(patchArchive).open(QIODevice::WriteOnly));
        const StringMultimap entry = installedEntry(id, source);

        Game game;
        game.readFromGameList(id, entry);
        TestSupport::giveEmptyPatchList(game);
        LogCapture log;
        Install install(&game);
        install.initialize();
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::INSTALLED, 15000);
        // The archive's removal shows that the clean-up ran, so files that survive were not merely
        // overlooked because nothing happened.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(patchArchive), 15000);
        const auto untouched = [&usersFiles] {
            for (auto file = usersFiles.cbegin(); file != usersFiles.cend(); ++file) {
                // Opens the files by their real path, not through the link, so a removed link
                // cannot pass for a lost file. A file that does not open counts as touched.
                QFile now(file.key());
                if (!now.open(QIODevice::ReadOnly) || now.readAll() != file.value())
                    return false;
            }
            return true;
        };
        // Refused, or something removed: whichever shows first.
        QTRY_VERIFY_WITH_TIMEOUT(!log.messages().filter(refusal).isEmpty() || !untouched(), 30000);
        QVERIFY2(untouched(), qPrintable(log.messages().join('\n')));
        // The link must survive as well: refusing means leaving it in place, not only sparing what
        // it leads to.
        QVERIFY(QFileInfo(folder).isSymLink());
        // Removes the link and not its target, so that it does not stay in the shared download
        // folder; the target goes with `users`.
        QVERIFY(QFile::remove(folder));
    }

private:
    QTemporaryDir m_workDir;
    std::unique_ptr<QTemporaryDir> m_folder;
};

// As the class is defined in this source file, the generated meta-object code is included below
// it; the test slots are found through that.
QTEST_MAIN(TestInstallInitialization)
#include "tst_installinitialization.moc"
