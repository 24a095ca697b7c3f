/*
 * Checks how an install works out from the registry whether and where a game is installed. Each
 * test writes registry values and empty files, builds a game entry that points at them, calls
 * pasteGameRegistry and compares the answer, the two paths and often the log. Two routes are
 * covered: the uninstall subkeys derived from the entry's app id, and the fall-back to the entry's
 * own registry keys and value names. The registry is shared state, so init clears it and makes a
 * new folder before each test function and data row, and everything must be written before the
 * detection is called.
 */
#include "catalogue/Game.h"
#include "install/Install.h"
#include "platform/RegistryKeyPath.h"
#include "platform/RegistryStore.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/client/ClientSetUp.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Ends in a backslash so that a subkey name can be appended directly. The two game keys below have
// none, because they also go whole into an entry's reg_bases.
const QString kUninstall = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");
const QString kKeyA = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Org\\GameA");
const QString kKeyB = QStringLiteral("HKEY_CURRENT_USER\\Software\\Org\\GameB");

// "HKEY_...\key\name" = value, the way an installer writes it.
void writeValue(const QString &fullName, const QString &value)
{
    // The parser is given the value name as if it were the last key. The last backslash then
    // separates the two: for kKeyA + "\Path" the store opens Software\Org\GameA and the value is
    // Path. A value name therefore cannot hold a backslash, but may hold spaces and colons.
    const auto path = Platform::RegistryKeyPath::parse(fullName);
    QVERIFY(path);
    const int nameStart = path->keyPath.lastIndexOf(QLatin1Char('\\'));
    Platform::RegistryStore store(path->hive, path->keyPath.left(nameStart));
    store.setValue(path->keyPath.mid(nameStart + 1), value);
    // A failed QVERIFY in a helper marks the test as failed but returns only from the helper, so
    // the calling test goes on.
    QVERIFY(store.sync());
}

// Makes the missing parent folders first, since opening a file for writing does not. The file
// stays empty: the detection rows need it only to exist.
void createFile(const QString &path)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// A game entry with the detection's inputs; the executable is "e".
StringMultimap detectionEntry(const std::string &identifier, const std::string &appId,
                              const std::string &localeAppId = std::string(),
                              const QStringList &regBases = QStringList(),
                              const QStringList &instdirKeys = QStringList())
{
    // The title becomes "detected game" for the identifier "detected", which is the text detect()
    // looks for in the log.
    StringMultimap entry = TestSupport::minimalGameEntry(identifier + " game");
    entry.add("id", identifier);
    // Repeated adds under one name build a list, and its order counts: the row with two hits
    // expects the first key to give the folder.
    for (const QString &key : regBases)
        entry.add("reg_bases", key.toStdString());
    for (const QString &name : instdirKeys)
        entry.add("reg_instdir_keys", name.toStdString());
    StringMultimap settings;
    settings.add("app_id", appId);
    entry.addChild("Settings", settings);
    // Added even when the id is empty, so an empty locale id has to let the one in Settings
    // through, as most rows expect.
    StringMultimap localeSettings;
    localeSettings.add("app_id", localeAppId);
    entry.addChild("LocaleSettings", localeSettings);
    return entry;
}

// The folder's path with Windows separators.
QString backslashed(const QString &path)
{
    // Works on a copy, because QString::replace changes the string it is called on.
    return QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

} // namespace

class TestInstallDetection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_workDir.isValid());
        QVERIFY(TestSupport::setUpClient(m_workDir.path(), QStringLiteral("GBR_eng")));
    }

    // Qt Test runs this before every test function and every data row. The new folder is made
    // while the old one still exists, so their paths differ; the assignment then deletes the old
    // one with its files.
    void init()
    {
        QVERIFY(ClientRegistry::clearAll());
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
    }

    // Every text may hold {F}, the row's own folder. The executable is "e".
    void detect_data()
    {
        // The rows below stream their cells in exactly this order and with these types; a new
        // column needs a cell in every row.
        QTest::addColumn<QString>("appIdSetting");
        QTest::addColumn<QString>("appIdLocaleSetting");
        QTest::addColumn<QStringList>("registry");   // "HKEY_...\key\name=value"
        QTest::addColumn<QStringList>("regBases");
        QTest::addColumn<QStringList>("instdirKeys");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("installerRunning");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("installPath");
        QTest::addColumn<QString>("executablePath");
        QTest::addColumn<QStringList>("logLines"); // "LEVEL message", each must be there
        QTest::addColumn<QStringList>("absentLines"); // message parts that must not be there

        const QStringList none;
        const QString missingKey = QStringLiteral("DEBUG Could not find key '%1' in registry");

        QTest::newRow("uninstall subkey in another case")
            << "MyGame" << "" << QStringList{kUninstall + "MYGAME\\InstallLocation={F}/inst"} << none << none
            << QStringList{"{F}/inst/e"} << false << true << "{F}/inst" << "{F}/inst/e"
            << QStringList{"DEBUG Registry '" + kUninstall + "MyGame' has 1 keys"} << QStringList{"Could not find key"};
        // Both subkeys lead to an existing executable, so only the order of the lookup decides
        // between /a and /b.
        QTest::newRow("app id before _is1")
            << "App" << "" << QStringList{kUninstall + "App\\InstallLocation={F}/a", kUninstall + "App_is1\\InstallLocation={F}/b"}
            << none << none << QStringList{"{F}/a/e", "{F}/b/e"} << false << true << "{F}/a" << "{F}/a/e" << none << none;
        QTest::newRow("only _is1")
            << "App" << "" << QStringList{kUninstall + "app_IS1\\InstallLocation={F}/b"} << none << none
            << QStringList{"{F}/b/e"} << false << true << "{F}/b" << "{F}/b/e" << none << none;
        QTest::newRow("locale setting before setting")
            << "Set" << "Loc" << QStringList{kUninstall + "Loc\\InstallLocation={F}/l", kUninstall + "Set\\InstallLocation={F}/s"}
            << none << none << QStringList{"{F}/l/e", "{F}/s/e"} << false << true << "{F}/l" << "{F}/l/e" << none << none;
        // The text after the first "=" is empty here, so InstallLocation exists but holds nothing,
        // and the folder has to come from the second value.
        QTest::newRow("Inno Setup app path")
            << "Inno" << "" << QStringList{kUninstall + "Inno_is1\\InstallLocation=", kUninstall + "Inno_is1\\Inno Setup: App Path={F}/i"}
            << none << none << QStringList{"{F}/i/e"} << false << true << "{F}/i" << "{F}/i/e" << none << none;
        QTest::newRow("no uninstall subkey, the game key decides")
            << "App" << "" << QStringList{kKeyA + "\\Path={F}/g"} << QStringList{kKeyA} << QStringList{"Path"}
            << QStringList{"{F}/g/e"} << false << true << "{F}/g" << "{F}/g/e"
            << QStringList{missingKey.arg(kUninstall + "App_is1")} << none;
        // An uninstall entry with its executable is there to be found, so the result /g and the
        // two absent messages together show that it was not looked up.
        QTest::newRow("no app id: no uninstall route")
            << "" << "" << QStringList{kUninstall + "App\\InstallLocation={F}/u", kKeyA + "\\Path={F}/g"} << QStringList{kKeyA}
            << QStringList{"Path"} << QStringList{"{F}/g/e", "{F}/u/e"} << false << true << "{F}/g" << "{F}/g/e" << none
            << QStringList{"Could not find key", "Registry '"};
        // The answer is false, yet both paths keep what the uninstall entry said; a caller cannot
        // take a filled install path as proof of an installed game.
        QTest::newRow("uninstall entry without its executable, no game key hit")
            << "App" << "" << QStringList{kUninstall + "App\\InstallLocation={F}/u", kUninstall + "App\\QuietUninstallString=u.exe /S"}
            << QStringList{kKeyA} << QStringList{"Path"} << none << false << false << "{F}/u" << "{F}/u/e"
            << QStringList{"DEBUG lstExistingExe is empty"} << none;
        QTest::newRow("the uninstall route keeps backslashes")
            << "App" << "" << QStringList{kUninstall + "App\\InstallLocation={F\\}\\u"} << none << none
            << QStringList{"{F}/u/e"} << false << false << "{F\\}\\u" << "{F\\}\\u/e"
            << QStringList{"ERROR pasteGameRegistry: keys, values or exenames is empty"} << none;
        QTest::newRow("installer running: the uninstall entry still counts")
            << "App" << "" << QStringList{kUninstall + "App\\InstallLocation={F}/u"} << none << none
            << QStringList{"{F}/u/e"} << true << true << "{F}/u" << "{F}/u/e" << none << none;
        // With no folder found the install path is empty and the executable path is the bare
        // separator "/". The absent messages show that no key was read.
        QTest::newRow("installer running: the fall-back gives up before the keys")
            << "" << "" << QStringList{kKeyA + "\\Path={F}/g"} << QStringList{kKeyA} << QStringList{"Path"}
            << QStringList{"{F}/g/e"} << true << false << "" << "/" << none
            << QStringList{"pasteGameRegistry checking key", "lstExistingExe"};
        // A value that ends in the executable suffix, in either case, is split into folder and
        // file name. No names from the entry are tried, hence the absent message.
        QTest::newRow("full path with backslashes and .EXE")
            << "" << "" << QStringList{kKeyA + "\\Exe={F\\}\\bin\\x.EXE"} << QStringList{kKeyA} << QStringList{"Exe"}
            << QStringList{"{F}/bin/x.EXE"} << false << true << "{F}/bin" << "{F}/bin/x.EXE" << none
            << QStringList{"Checking exec path"};
        // Both trailing backslashes have to go: keeping one as a slash would give {F}/bin//e.
        QTest::newRow("folder ending in two backslashes")
            << "" << "" << QStringList{kKeyA + "\\Dir={F\\}\\bin\\\\"} << QStringList{kKeyA} << QStringList{"Dir"}
            << QStringList{"{F}/bin/e"} << false << true << "{F}/bin" << "{F}/bin/e"
            << QStringList{"TRACE Checking 1 exec name", "TRACE Checking exec path {F}/bin/e", "TRACE Path exists",
                           "TRACE pasteGameRegistry returning true"}
            << QStringList{"{F}/bin//e"};
        // The expected log line shows that the second key is still examined after the first has
        // hit.
        QTest::newRow("two keys hit: the first gives the folder")
            << "" << "" << QStringList{kKeyA + "\\Path={F}/first", kKeyB + "\\Path={F}/second"} << QStringList{kKeyA, kKeyB}
            << QStringList{"Path"} << QStringList{"{F}/first/e", "{F}/second/e"} << false << true << "{F}/first"
            << "{F}/first/e" << QStringList{"TRACE pasteGameRegistry checking key " + kKeyB} << none;
        // Log lines are compared whole, so the one ending in "key " matches only the empty key and
        // not the line for kKeyA.
        QTest::newRow("empty key skipped after its line")
            << "" << "" << QStringList{kKeyA + "\\Path={F}/g"} << QStringList{"", kKeyA} << QStringList{"Missing", "Path"}
            << QStringList{"{F}/g/e"} << false << true << "{F}/g" << "{F}/g/e"
            << QStringList{"TRACE pasteGameRegistry checking key ", "TRACE Checking value Missing"}
            << none;
        // The value does exist under the subkey Sub. A lookup that took "/" for a key separator
        // would find it and report the game as installed.
        QTest::newRow("a value name that is no plain name reads nothing")
            << "" << "" << QStringList{kKeyA + "\\Sub\\Path={F}/g"} << QStringList{kKeyA} << QStringList{"Sub/Path"}
            << QStringList{"{F}/g/e"} << false << false << "" << "/" << QStringList{"DEBUG lstExistingExe is empty"}
            << none;
        QTest::newRow("no keys in the entry")
            << "" << "" << none << none << QStringList{"Path"} << none << false << false << "" << "/"
            << QStringList{"ERROR pasteGameRegistry: keys, values or exenames is empty"} << none;
    }

    void detect()
    {
        QFETCH(QString, appIdSetting);
        QFETCH(QString, appIdLocaleSetting);
        QFETCH(QStringList, registry);
        QFETCH(QStringList, regBases);
        QFETCH(QStringList, instdirKeys);
        QFETCH(QStringList, files);
        QFETCH(bool, installerRunning);
        QFETCH(bool, installed);
        QFETCH(QString, installPath);
        QFETCH(QString, executablePath);
        QFETCH(QStringList, logLines);
        QFETCH(QStringList, absentLines);

        for (const QString &assignment : qAsConst(registry)) {
            // Splits at the first "=", so a value may contain further ones but a key or value name
            // may not.
            const int equals = assignment.indexOf(QLatin1Char('='));
            writeValue(assignment.left(equals), folderIn(assignment.mid(equals + 1)));
        }
        for (const QString &file : qAsConst(files))
            createFile(folderIn(file));

        const StringMultimap entry = detectionEntry("detected", appIdSetting.toStdString(),
                                                    appIdLocaleSetting.toStdString(), regBases, instdirKeys);
        // Install is given a pointer to the game, so the game is declared first and outlives it.
        Game game;
        game.readFromGameList(QStringLiteral("detected"), entry);
        if (installerRunning)
            game.setInstallerRunning();

        Install install(&game);
        // Capturing starts after the entry has been read, so the absent lines are judged on the
        // detection and not on the set-up.
        LogCapture log;
        QCOMPARE(install.pasteGameRegistry(), installed);
        QCOMPARE(install.getInstallPath(), folderIn(installPath));
        QCOMPARE(install.getExecutablePath(), folderIn(executablePath));
        QVERIFY(log.contains(QStringLiteral("TRACE"), QStringLiteral("pasteGameRegistry detected game")));
        // Expected lines must equal a whole "LEVEL message" entry, while absent parts are searched
        // for anywhere in the joined text, so a fragment such as "Registry '" rules out every line
        // containing it.
        const QStringList leveled = log.leveledMessages(QStringLiteral("Install"));
        for (const QString &line : qAsConst(logLines))
            QVERIFY2(leveled.contains(folderIn(line)), qPrintable(folderIn(line)));
        for (const QString &part : qAsConst(absentLines))
            QVERIFY2(!leveled.join('\n').contains(folderIn(part)), qPrintable(folderIn(part)));
        // Detection writes nothing: neither state nor registry.
        QCOMPARE(install.getState(), Install::NONE);
        QCOMPARE(game.isInstallerRunning(), installerRunning);
        game.removeInstallerRunning();
    }

    // The layout an installer writes: the fixture installer's own store writes.
    void detectWhatAnInstallerWrote()
    {
        const QString folder = m_folder->filePath(QStringLiteral("Installed Game"));
        createFile(folder + QStringLiteral("/e"));
        // The values are written by another process, so the detection has to see what that process
        // stored and not something held in this one.
        const auto run = ProcessFixtures::runToEnd(
            TestSupport::TestPrograms::path(QStringLiteral("fake_installer")),
            {QStringLiteral("--setting"), kUninstall + QStringLiteral("Written_is1\\InstallLocation=") + folder,
             QStringLiteral("--setting"), kUninstall + QStringLiteral("Written_is1\\QuietUninstallString=\"") + folder
                                              + QStringLiteral("/unins000\" /SILENT")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);

        Game game;
        // The id lacks the _is1 suffix that the written subkey has, and the entry names no keys of
        // its own, so only the suffixed uninstall lookup can succeed.
        game.readFromGameList(QStringLiteral("written"), detectionEntry("written", "Written"));
        Install install(&game);
        QVERIFY(install.pasteGameRegistry());
        QCOMPARE(install.getExecutablePath(), folder + QStringLiteral("/e"));
    }

    void executableChoice_data()
    {
        QTest::addColumn<bool>("throughUninstallKey");
        QTest::addColumn<QString>("realexec");
        QTest::addColumn<QString>("executablePath");
        // The path is expected as written, with "sub/.." left in. The test makes the folder sub
        // because the file cannot be reached through it otherwise.
        QTest::newRow("realexec names an existing file") << false << "sub/../real.bin" << "{F}/g/sub/../real.bin";
        QTest::newRow("realexec names a missing file") << false << "missing.bin" << "{F}/g/e";
        // realexec names an existing file here too, but it is stored under the game key, which
        // this route does not use, so "e" stays.
        QTest::newRow("after the uninstall route") << true << "real.bin" << "{F}/g/e";
    }

    void executableChoice()
    {
        QFETCH(bool, throughUninstallKey);
        QFETCH(QString, realexec);
        QFETCH(QString, executablePath);
        createFile(folderIn(QStringLiteral("{F}/g/e")));
        createFile(folderIn(QStringLiteral("{F}/g/real.bin")));
        QVERIFY(QDir().mkpath(folderIn(QStringLiteral("{F}/g/sub"))));
        writeValue(kKeyA + QStringLiteral("\\Path"), folderIn(QStringLiteral("{F}/g")));
        writeValue(kKeyA + QStringLiteral("\\realexec"), realexec);
        // The app id is the same in all rows; only this value decides whether the uninstall route
        // hits or the fall-back runs.
        if (throughUninstallKey)
            writeValue(kUninstall + QStringLiteral("Choice\\InstallLocation"), folderIn(QStringLiteral("{F}/g")));

        Game game;
        game.readFromGameList(QStringLiteral("choice"), detectionEntry("choice", "Choice", "", {kKeyA}, {"Path"}));
        Install install(&game);
        LogCapture log;
        QVERIFY(install.pasteGameRegistry());
        QCOMPARE(install.getExecutablePath(), folderIn(executablePath));
        // The size is that of the one-element key list, logged by the fall-back, so the line tells
        // which route gave the result.
        QCOMPARE(log.contains(QStringLiteral("DEBUG"), QStringLiteral("Registry base size: 1")), !throughUninstallKey);
    }

    void withoutAGame()
    {
        Game game;
        game.readFromGameList(QStringLiteral("lost"), [] {
            StringMultimap entry = TestSupport::minimalGameEntry("Lost");
            entry.add("id", "lost");
            return entry;
        }());
        Install install(&game);
        // After the reset the install has no game, and the detection must answer false with an
        // ERROR line.
        install.reset();
        LogCapture log;
        QVERIFY(!install.pasteGameRegistry());
        QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("Game is NULL")));
    }

private:
    // {F} is the row's folder, {F\} the same with Windows separators.
    QString folderIn(QString text) const
    {
        text.replace(QStringLiteral("{F\\}"), backslashed(m_folder->path()));
        return text.replace(QStringLiteral("{F}"), m_folder->path());
    }

    // Holds the client's set-up for the whole run, whereas m_folder is replaced for each row.
    QTemporaryDir m_workDir;
    std::unique_ptr<QTemporaryDir> m_folder;
};

QTEST_MAIN(TestInstallDetection)
#include "tst_installdetection.moc"
