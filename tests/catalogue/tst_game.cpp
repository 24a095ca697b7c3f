/*
 * Checks how a Game is filled from a list entry and how it behaves afterwards: its download
 * source, registry lookups, installer mark, server check and clean-up. Most tests build an entry
 * with makeEntry(), alter it, and pass it to readFromGameList(). The server-check tests go through
 * checkedGame() and runCheck() instead: a control file tells a shell script how to end, the script
 * notes its start and end in a common file, and the tests wait on those notes, the log and
 * serverStateChanged. Settings and registered sources outlive a single test, so the tests use
 * identifiers of their own.
 */
#include "catalogue/CatalogueFunctions.h"
#include "catalogue/Game.h"
#include "download/DownloadExternal.h"
#include "network/HttpAuthHosts.h"
#include "platform/RegistryStore.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/GameEntryFixture.h"
#include "support/LogCapture.h"
#include "support/PrivateNetwork.h"
#include "torrent/DownloadTorrent.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>
#include <memory>

namespace {

using Hive = Platform::RegistryLocation::Hive;

// Both the name under which initTestCase() writes the script and the filename that checkedGame()
// puts into the entry, so one constant keeps the two equal.
const char kCheckName[] = "check";

// The check program: its first argument names a file holding "<seconds to
// sleep> <exit code>", read when it starts; it appends "start" and "end" to
// the file its second argument names.
// Ends with the code its control file names; with a gate file named there,
// only once that file exists.
const char kCheckScript[] = "#!/bin/sh\n"
                            "read code gate < \"$1\"\n"
                            "echo start >> \"$2\"\n"
                            "while [ -n \"$gate\" ] && [ ! -e \"$gate\" ]; do sleep 0.05; done\n"
                            "echo end >> \"$2\"\n"
                            "exit \"$code\"\n";

// Makes a flat map. add() appends and does not replace, so a key listed twice would keep both
// values in order; nested maps are added by the caller with addChild().
StringMultimap node(std::initializer_list<std::pair<const char *, const char *>> values)
{
    StringMultimap map;
    for (const auto &[key, value] : values)
        map.add(key, value);
    return map;
}

// An entry with every required key and a type-3 source.
StringMultimap makeEntry(const std::string &id)
{
    StringMultimap entry = node({{"loc_name", "Game Name"},
                                 {"int_loc_name", "GBR_eng"},
                                 {"install_logsize", "1200"},
                                 {"installed_size", "5000"},
                                 {"integration_level", "30"},
                                 {"uninstaller", "unins*.exe"},
                                 {"reg_version", "Version"},
                                 {"executable", "C:\\Games\\run.exe"}});
    entry.add("id", id);
    // The download source lies two levels down, a Source inside a Source, which is why
    // requiredKeys_data() names paths such as "Source/Source/size".
    StringMultimap outer;
    outer.addChild("Source", node({{"size", "4096"}, {"type", "3"}, {"location", "shared_src"}}));
    entry.addChild("Source", outer);
    return entry;
}

// The entry with its download source replaced.
void setSource(StringMultimap &entry, const StringMultimap &inner)
{
    entry = TestSupport::withSource(entry, inner);
}

// The entry less one key; "A/B/c" reaches into first nested maps.
StringMultimap without(const StringMultimap &entry, const QString &path)
{
    // Rebuilds the map and leaves the named key out, as nothing is erased in place. For
    // "Source/Source/size" the top level copies its values and descends into Source with
    // "Source/size"; that level descends with "size"; there one part is left and the key size is
    // not copied. A path that matches nothing gives an equal copy.
    const QStringList parts = path.split(QLatin1Char('/'));
    StringMultimap rebuilt;
    for (const auto &[key, values] : entry.elements())
        if (parts.size() > 1 || key != parts.first().toStdString())
            for (const std::string &value : values)
                rebuilt.add(key, value);
    // With one part left, a nested map of that name goes too, so "Source" drops the whole branch
    // and not just a plain value.
    for (const auto &[key, children] : entry.children()) {
        if (key == parts.first().toStdString() && parts.size() == 1)
            continue;
        // The path follows the first map under a key; further maps of the same name are copied
        // whole.
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (i == 0 && key == parts.first().toStdString())
                rebuilt.addChild(key, without(children[i], QStringList(parts.mid(1)).join('/')));
            else
                rebuilt.addChild(key, children[i]);
        }
    }
    return rebuilt;
}

} // namespace

// QtTest runs initTestCase() before the other slots, and a slot whose name ends in _data supplies
// the rows for the slot of the same name without it.
class TestGame : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(ClientStartup::initCrypto());
        ClientStartup::applyIdentity();
        QVERIFY(m_workDir.isValid());
        Settings::instance()->setWorkingDir(m_workDir.path());
        // The same locale as int_loc_name in makeEntry(). Later tests expect source and folder
        // names that end in it, such as 42_GBR_eng.
        Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
        // Made by hand, since opening a file for writing does not create its folder. The working
        // folder must be set before getPeriphExecDir() is asked for the path.
        QVERIFY(QDir(m_workDir.path()).mkdir(QStringLiteral("PeriphExec")));
        QFile script(Settings::instance()->getPeriphExecDir() + QLatin1Char('/') + kCheckName);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(kCheckScript);
        script.close();
        // Without the execute permission the check could not start; checkCannotStart() takes it
        // away for a moment and gives it back.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // What each download type makes of the source, and what it registers.
    void downloadSource_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QString>("downloadUrl");
        QTest::addColumn<QString>("torrentUrl");
        QTest::addColumn<bool>("torrent");
        QTest::addColumn<QString>("downloader");
        QTest::addColumn<QString>("warning");

        const QByteArray reference("setup|0123abcd|http://torrents.example.net/game.torrent");
        // For type 1 the download URL is not the address but the name of the source registered for
        // it, the identifier and the locale: 42 and GBR_eng give 42_GBR_eng. The address itself
        // goes into the registered source, which the test looks up.
        QTest::newRow("1: external HTTP") << QByteArray("1") << QByteArray("http://cdn.example.net/s.exe")
                                          << "42_GBR_eng" << "" << false << "Hydrafetch" << "";
        // The fields of a torrent reference are separated by |. The whole reference stays the
        // download URL, and the third field becomes the torrent URL.
        QTest::newRow("2: torrent") << QByteArray("2") << reference << QString::fromLatin1(reference)
                                    << "http://torrents.example.net/game.torrent" << true
                                    << "TorrentDownloader" << "";
        // With the third field missing the game is still a torrent download, just without a
        // torrent URL.
        QTest::newRow("2: torrent, two fields") << QByteArray("2") << QByteArray("setup|0123abcd")
                                                << "setup|0123abcd" << "" << true << "TorrentDownloader" << "";
        // Blanks, a percent sign and braces come through unchanged: the reference is neither
        // decoded as a URL nor searched for {...} tokens as executables are.
        QTest::newRow("2: kept as text") << QByteArray("2") << QByteArray("a b|50%|http://h/{x}.torrent")
                                         << "a b|50%|http://h/{x}.torrent" << "http://h/{x}.torrent"
                                         << true << "TorrentDownloader" << "";
        // Type 3 names a source by its location, so the name is used as it stands, with no
        // identifier or locale added.
        QTest::newRow("3: external") << QByteArray("3") << QByteArray("shared_src") << "shared_src" << ""
                                     << false << "Hydrafetch" << "";
        // An unknown type is no error for the reader: it warns, leaves the source fields empty and
        // goes on, and the size is still read.
        QTest::newRow("5: unknown") << QByteArray("5") << QByteArray("x") << "" << "" << false << ""
                                    << "Unknown download type 5; the game has no download source";
    }
    void downloadSource()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, location);
        QFETCH(QString, downloadUrl);
        QFETCH(QString, torrentUrl);
        QFETCH(bool, torrent);
        QFETCH(QString, downloader);
        QFETCH(QString, warning);

        static int round = 0;
        // The type-1 row needs a fixed identifier because its source name is compared. The other
        // rows get game1, game2 and so on.
        const std::string id = type == "1" ? "42" : "game" + std::to_string(++round);
        StringMultimap entry = makeEntry(id);
        setSource(entry, node({{"size", "4096"}, {"type", type.constData()},
                               {"location", location.constData()}, {"filename", "setup.exe"}}));
        Game game;
        LogCapture log;
        game.readFromGameList(QString::fromStdString(id), entry);
        QCOMPARE(log.contains("WARN", warning), !warning.isEmpty());
        QCOMPARE(game.getDownloadUrl(), downloadUrl);
        QCOMPARE(game.getTorrentUrl(), torrentUrl);
        QCOMPARE(game.isTorrentDownload(), torrent);
        QCOMPARE(game.getDownloaderName(), downloader);
        QCOMPARE(game.getDownloadSize(), qint64(4096));
        if (type == "1") {
            const StringMultimap *registered = DownloadExternal::findSource("42_GBR_eng");
            QVERIFY(registered);
            // Compared as a whole, so a key too many, such as the size, fails as surely as a
            // missing one.
            QCOMPARE(*registered, node({{"primary_filename", "setup.exe"},
                                        {"type", "Hydra"},
                                        {"url", location.constData()}}));
        }
        // The address comes from the list entry, and once that is read HttpAuthHosts must allow
        // it. Rows without a torrent URL have nothing to ask about.
        if (!torrentUrl.isEmpty())
            QVERIFY(HttpAuthHosts::instance().isAllowed(QUrl(torrentUrl)));
    }

    // A type-1 game whose source name is taken already is not read further.
    void takenSourceName()
    {
        // This is the name a type-1 game with the identifier "taken" would register, so the read
        // below meets a name in use and has to throw.
        QVERIFY(DownloadExternal::addSource("taken_GBR_eng", node({{"type", "Hydra"}})));
        StringMultimap entry = makeEntry("taken");
        setSource(entry, node({{"size", "1"}, {"type", "1"}, {"location", "u"}, {"filename", "f"}}));
        Game game;
        QVERIFY_EXCEPTION_THROWN(game.readFromGameList(QStringLiteral("taken"), entry), std::exception);
        QCOMPARE(DownloadExternal::findSource("taken_GBR_eng")->value("type"), std::string("Hydra"));
    }

    // The fields a complete entry fills, and what the live route leaves.
    void completeEntry()
    {
        StringMultimap entry = makeEntry("full");
        entry.add("translated", "yes");
        // makeEntry() has already set an executable. getExecutables() is expected to give that
        // first one alone, whereas the keys in the loop below keep both of their values.
        entry.add("executable", "second.exe");
        for (const char *key : {"reg_instdir_keys", "hostile_autorun_keys", "exec_parms", "setup_parms",
                                "uninst_parms"}) {
            entry.add(key, std::string(key) + "_1");
            entry.add(key, std::string(key) + "_2");
        }
        // The entry has no PrelaunchCheck map, so these parameters must not make a server check:
        // the check's file name is expected to be empty.
        entry.add("prelaunch_parms", "ignored without a check");
        entry.addChild("ID_Mappings", node({{"steam", "1234"}}));
        entry.addChild("Settings", node({{"app_id", "77"}}));
        entry.addChild("LocaleSettings", node({{"app_mutex", "GameMutex"}}));

        LogCapture log;
        Game game;
        game.readFromGameList(QStringLiteral("full"), entry);
        QCOMPARE(game.getIdentifier(), QStringLiteral("full"));
        QCOMPARE(game.getName(), QStringLiteral("Game Name"));
        QCOMPARE(game.getInternalLocaleName(), QStringLiteral("GBR_eng"));
        QVERIFY(game.isTranslated());
        QCOMPARE(game.getInstallLogSize(), qint64(1200));
        QCOMPARE(game.getInstalledSize(), qint64(5000));
        // Nothing in the entry gives a temporary space. That reads as -1, which keeps "not given"
        // apart from a size of 0.
        QCOMPARE(game.getTemporarySpace(), qint64(-1));
        QCOMPARE(game.getUninstaller(), QStringLiteral("unins*.exe"));
        QCOMPARE(game.getVersionValue(), QStringLiteral("Version"));
        QCOMPARE(game.getExecutables(), QStringList{QStringLiteral("C:\\Games\\run.exe")});
        QCOMPARE(game.getRegistryValues(), (QStringList{"reg_instdir_keys_1", "reg_instdir_keys_2"}));
        QCOMPARE(game.getHostileAutorunKeys(), (QStringList{"hostile_autorun_keys_1", "hostile_autorun_keys_2"}));
        QCOMPARE(game.getExecParameters(), (QStringList{"exec_parms_1", "exec_parms_2"}));
        QCOMPARE(game.getSetupParameters(), (QStringList{"setup_parms_1", "setup_parms_2"}));
        QCOMPARE(game.getUninstallParameters(), (QStringList{"uninst_parms_1", "uninst_parms_2"}));
        QCOMPARE(game.getServerCheckFileName(), QString());
        // With no patch address in the entry, the getter falls back to this one below the
        // configuration's base URL and not to an empty text.
        QCOMPARE(game.getPatchInfoUrl(), Settings::instance()->getConfigBaseUrl() + "/empty");
        QCOMPARE(game.getUniqueId(), QString());
        QCOMPARE(game.getShortcuts(), QStringList());
        QCOMPARE(game.getMappedID(QStringLiteral("steam")), QStringLiteral("1234"));
        QCOMPARE(game.getMappedID(QStringLiteral("origin")), QString());
        // A key with a slash and a blank is an ordinary miss and gives an empty text, like the
        // unknown key before it.
        QCOMPARE(game.getMappedID(QStringLiteral("no/such key")), QString());
        QCOMPARE(game.getSetting(QStringLiteral("app_id")), QStringLiteral("77"));
        // app_mutex is present, but under LocaleSettings: the two maps are asked separately and
        // neither stands in for the other.
        QCOMPARE(game.getSetting(QStringLiteral("app_mutex")), QString());
        QCOMPARE(game.getLocaleSetting(QStringLiteral("app_mutex")), QStringLiteral("GameMutex"));
        QCOMPARE(game.getEntryNode(), entry);
        QVERIFY(log.contains("INFO", "Adding server game full"));
        QVERIFY(log.contains("DEBUG", "Got 2 enemy processes"));
        QVERIFY(log.contains("INFO", "Got integration level 30"));
        // This line shows that the read came to its end. nothingRead() and requiredKeys() look for
        // its absence to tell a read that stopped early.
        QVERIFY(log.contains("DEBUG", "Connected timer"));
        QVERIFY(!log.contains("TRACE", "No hostile processes field"));
        // Without a check there is no result that could make the server unavailable, so the game
        // counts as available.
        QVERIFY(game.isServerAvailable());
    }

    // Only-nested entries and empty identifiers are not read at all.
    void nothingRead_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<bool>("onlyNested");
        // Such an entry lacks every required plain key, yet it must be passed over quietly and not
        // end in the exception that requiredKeys() expects.
        QTest::newRow("only nested maps") << "nested" << true;
        // Here the entry is complete, so the empty identifier alone stops the read.
        QTest::newRow("empty identifier") << "" << false;
    }
    void nothingRead()
    {
        QFETCH(QString, identifier);
        QFETCH(bool, onlyNested);
        StringMultimap entry;
        if (onlyNested)
            entry.addChild("Source", node({{"size", "1"}}));
        else
            entry = makeEntry("x");
        LogCapture log;
        Game game;
        game.readFromGameList(identifier, entry);
        QCOMPARE(game.getName(), QString());
        QVERIFY(!log.contains("DEBUG", "Connected timer"));
    }

    // A missing required key ends the reader; what came before stays.
    void requiredKeys_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::addColumn<bool>("withCheck");
        QTest::addColumn<QString>("nameRead");
        // The name is read ahead of the other required keys, so it is set in each row but the one
        // that lacks loc_name itself.
        for (const char *key : {"loc_name", "install_logsize", "int_loc_name", "Source/Source/size",
                                "Source/Source/type", "Source/Source/location", "Source", "executable",
                                "installed_size", "uninstaller", "integration_level", "reg_version"})
            QTest::newRow(key) << key << false
                               << (QByteArray(key) == "loc_name" ? "" : "Game Name");
        // These keys are required only of an entry that has a PrelaunchCheck map; completeEntry()
        // reads well without one. The rows therefore ask for a check to be added first.
        for (const char *key : {"PrelaunchCheck/Source/filename", "PrelaunchCheck/Source/size",
                                "PrelaunchCheck/checksum"})
            QTest::newRow(key) << key << true << "Game Name";
    }
    void requiredKeys()
    {
        QFETCH(QString, missing);
        QFETCH(bool, withCheck);
        QFETCH(QString, nameRead);
        StringMultimap entry = makeEntry("partial");
        if (withCheck) {
            StringMultimap check = node({{"checksum", "abc"}});
            check.addChild("Source", node({{"filename", kCheckName}, {"size", "100"}}));
            entry.addChild("PrelaunchCheck", check);
        }
        // Comes after the check is added, because some of the paths reach into it.
        entry = without(entry, missing);
        LogCapture log;
        Game game;
        try {
            game.readFromGameList(QStringLiteral("partial"), entry);
            // QFAIL returns from the test and throws nothing, so the catch below sees just the
            // reader's own exception.
            QFAIL("the reader did not throw");
        } catch (const StringMultimap::Exception &failure) {
            QCOMPARE(QString::fromUtf8(failure.what()), QStringLiteral("No such field"));
        }
        QCOMPARE(game.getName(), nameRead);
        QVERIFY(!log.contains("DEBUG", "Connected timer"));
        // Pins the order of reading: the executables and the installed size are filled before the
        // uninstaller is asked for, so they survive its absence.
        if (missing == QLatin1String("uninstaller")) {
            QCOMPARE(game.getExecutables(), QStringList{QStringLiteral("C:\\Games\\run.exe")});
            QCOMPARE(game.getInstalledSize(), qint64(5000));
        }
        // In the same way the check's file name is set before its checksum is asked for.
        if (missing == QLatin1String("PrelaunchCheck/checksum"))
            QCOMPARE(game.getServerCheckFileName(), QString::fromLatin1(kCheckName));
    }

    void translatedFlag_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("translated");
        // A null QByteArray stands for "no such key" and an empty one for a key without text; the
        // test tells them apart with isNull().
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("false") << QByteArray("false") << false;
        // The comparison is case-sensitive: "false" means no, but "False" is just some other text
        // and so means yes.
        QTest::newRow("False") << QByteArray("False") << true;
        QTest::newRow("1") << QByteArray("1") << true;
    }
    void translatedFlag()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, translated);
        StringMultimap entry = makeEntry("flag");
        if (!value.isNull())
            entry.add("translated", value.toStdString());
        Game game;
        game.readFromGameList(QStringLiteral("flag"), entry);
        QCOMPARE(game.isTranslated(), translated);
    }

    // The level is kept in 8 signed bits; numbers read as strtoll does.
    void integrationLevel_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("30") << QByteArray("30") << "30";
        // Beyond 127 the value wraps: 200 - 256 = -56. In the rows that follow, 255 becomes -1 and
        // 256 becomes 0.
        QTest::newRow("200") << QByteArray("200") << "-56";
        QTest::newRow("255") << QByteArray("255") << "-1";
        QTest::newRow("256") << QByteArray("256") << "0";
        QTest::newRow("-3") << QByteArray("-3") << "-3";
        // Leading blanks are skipped and reading stops at the first character that is no digit, so
        // 12 is left. Text without digits gives 0 and no error.
        QTest::newRow(" 12abc") << QByteArray(" 12abc") << "12";
        QTest::newRow("no digits") << QByteArray("high") << "0";
    }
    void integrationLevel()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, text);
        // The key is taken out first, because add() would put the row's value behind the 30 from
        // makeEntry() and not in its place.
        StringMultimap entry = without(makeEntry("level"), QStringLiteral("integration_level"));
        entry.add("integration_level", value.toStdString());
        Game game;
        game.readFromGameList(QStringLiteral("level"), entry);
        QCOMPARE(game.getIntegrationLevel(), text);
        QCOMPARE(game.integrationLevel(), text.toInt());
    }

    // {reg_base:...} tokens are looked up in the entry's registry bases, in order.
    void variableExpansion_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expanded");
        // The text expected wherever a token cannot be resolved. The rest of the path around the
        // token is kept.
        const QString nope = Game::kNotImplemented;
        QTest::newRow("second base") << "{reg_base:InstallPath}\\bin\\game.exe" << "/opt/second\\bin\\game.exe";
        // Both bases hold this value, "first" under the local machine and "second" under the
        // current user. The order of reg_bases in the entry decides.
        QTest::newRow("first base wins") << "{reg_base:Both}" << "first";
        QTest::newRow("no base holds it") << "{reg_base:Nowhere}\\bin\\game.exe" << nope + "\\bin\\game.exe";
        QTest::newRow("in the middle") << "C:\\Games\\{reg_base:Dir}\\run.exe" << "C:\\Games\\D\\run.exe";
        QTest::newRow("two tokens") << "{reg_base:Dir}/{reg_base:Both}" << "D/first";
        // Expansion makes one pass: the value found is itself a token, {reg_base:Dir}, and it
        // stays as text and does not become D.
        QTest::newRow("value with a token") << "{reg_base:Tricky}x" << "{reg_base:Dir}x";
        QTest::newRow("other name") << "{other:x}" << nope;
        // Without a colon the text in the braces serves as the value name, and the first store
        // holds a value called reg_base with the text "self".
        QTest::newRow("no colon") << "{reg_base}" << "self";
        // Braces with nothing between them are no token and stay in the path.
        QTest::newRow("empty braces") << "a{}b" << "a{}b";
        QTest::newRow("value name with a path") << "{reg_base:..\\Other\\Dir}" << nope;
        // The first store does hold a value under "Sub/Dir", yet the token stays unresolved: a
        // value name with a separator must not lead to another key.
        QTest::newRow("value name with a slash") << "{reg_base:Sub/Dir}" << nope;
    }
    void variableExpansion()
    {
        QFETCH(QString, path);
        QFETCH(QString, expanded);
        Platform::RegistryStore first(Hive::LocalMachine, QStringLiteral("Software\\Vendor\\First"));
        first.setValue(QStringLiteral("Both"), QStringLiteral("first"));
        first.setValue(QStringLiteral("Dir"), QStringLiteral("D"));
        first.setValue(QStringLiteral("Tricky"), QStringLiteral("{reg_base:Dir}"));
        first.setValue(QStringLiteral("reg_base"), QStringLiteral("self"));
        first.setValue(QStringLiteral("Sub/Dir"), QStringLiteral("nested"));
        // Both stores are written out before the read, so that the game's own lookup finds the
        // values.
        first.sync();
        Platform::RegistryStore second(Hive::CurrentUser, QStringLiteral("Software\\Vendor\\Second"));
        second.setValue(QStringLiteral("InstallPath"), QStringLiteral("/opt/second"));
        second.setValue(QStringLiteral("Both"), QStringLiteral("second"));
        second.sync();

        StringMultimap entry = without(makeEntry("expand"), QStringLiteral("executable"));
        entry.add("executable", path.toStdString());
        // The test stores nothing under this root, so a lookup has to go on to the bases behind
        // it. It still counts among the three registry keys checked at the end.
        entry.add("reg_bases", "HKEY_CLASSES_ROOT\\Software\\Vendor\\First");
        entry.add("reg_bases", "HKEY_LOCAL_MACHINE\\Software\\Vendor\\First");
        entry.add("reg_bases", "HKEY_CURRENT_USER\\Software\\Vendor\\Second");
        Game game;
        game.readFromGameList(QStringLiteral("expand"), entry);
        QCOMPARE(game.getExecutables(), QStringList{expanded});
        QCOMPARE(game.getRegistryKeys().size(), 3);
    }

    void versionNumbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("number");
        QTest::newRow("1.2.3") << "1.2.3" << qint64(100020003);
        QTest::newRow("1.2.3.4") << "1.2.3.4" << qint64(1000200030004);
        QTest::newRow("1.2") << "1.2" << qint64(10002);
        // Two to four parts make a version. One part, or five as in the next row, gives 0.
        QTest::newRow("12") << "12" << qint64(0);
        QTest::newRow("1.2.3.4.5") << "1.2.3.4.5" << qint64(0);
        QTest::newRow("empty") << "" << qint64(0);
        // The empty part is dropped and takes no place, so this equals 1.2. Kept as a zero it
        // would give 100000002.
        QTest::newRow("1..2") << "1..2" << qint64(10002);
        // Unlike an empty part, one that is no number keeps its place and counts as 0: 10^8 + 0 +
        // 3.
        QTest::newRow("1.x.3") << "1.x.3" << qint64(100000003);
        // The largest four-part version whose parts fit their four places; no part runs into its
        // neighbour.
        QTest::newRow("large parts") << "9999.9999.9999.9999" << qint64(9999999999999999);
        // The first part times 10^12 is far beyond a qint64. The result stops at the largest value
        // and does not wrap to a negative one.
        QTest::newRow("beyond 64 bits") << "99999999999.1.1.1" << std::numeric_limits<qint64>::max();
    }
    void versionNumbers()
    {
        QFETCH(QString, text);
        QFETCH(qint64, number);
        QCOMPARE(versionTextToNumber(text), number);
    }

    void installerRunningMark()
    {
        Game game;
        game.readFromGameList(QStringLiteral("marked"), makeEntry("marked"));
        Platform::RegistryStore store(Hive::LocalMachine,
                                      QStringLiteral("Software\\Velmorworks\\VelmorineLive\\RunningInstallers"));
        QVERIFY(!game.isInstallerRunning());
        // Other spelling than the game's own "running": the mark is compared exactly, so this
        // value must not count.
        store.setValue(QStringLiteral("marked"), QStringLiteral("Running"));
        store.sync();
        QVERIFY(!game.isInstallerRunning());
        game.setInstallerRunning();
        QVERIFY(game.isInstallerRunning());
        // Brings in what the game has written, since the test reads through a store of its own.
        store.sync();
        QCOMPARE(store.value(QStringLiteral("marked")).toString(), QStringLiteral("running"));
        game.removeInstallerRunning();
        QVERIFY(!game.isInstallerRunning());
        store.sync();
        // Removing the mark deletes the value and does not just empty it.
        QVERIFY(!store.contains(QStringLiteral("marked")));
    }

    // A check that exits 0, 1, 1, 0 changes the state twice.
    void serverCheckResults()
    {
        auto game = checkedGame(QStringLiteral("checked"));
        QSignalSpy changes(game.get(), &Game::serverStateChanged);
        LogCapture log;
        // A game starts out available, so the first 0 changes nothing, the first 1 makes it
        // unavailable, the second 1 changes nothing and the last 0 makes it available again.
        for (const int code : {0, 1, 1, 0}) {
            const int ends = endCount();
            runCheck(*game, code);
            QTRY_COMPARE_WITH_TIMEOUT(endCount(), ends + 1, 30000);
            // The script notes its end before it exits, so the count alone does not prove that the
            // game has the result. The logged exit code does.
            QTRY_VERIFY_WITH_TIMEOUT(log.contains("DEBUG", QStringLiteral("Exit code is %1").arg(code)), 30000);
            // The code 1 comes twice in a row; without clearing, the second wait would be met by
            // the first run's line.
            log.clear();
            QCOMPARE(game->isServerAvailable(), code == 0);
        }
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes.at(0).at(0).toBool(), false);
        QCOMPARE(changes.at(1).at(0).toBool(), true);
    }

    // A receiver may delete the game from inside its signal.
    void deletedByReceiver()
    {
        // The lambda below deletes the game, so the unique_ptr has to give it up, or it would be
        // deleted twice.
        Game *game = checkedGame(QStringLiteral("deleted")).release();
        QPointer<Game> watched(game);
        connect(game, &Game::serverStateChanged, game, [game] { delete game; });
        // Has to end with 1: the game starts as available, and a result of 0 would send no signal.
        runCheck(*game, 1);
        QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), 30000);
    }

    // A run that outlasts a tick: both run, each result applies as it ends.
    void overlappingChecks()
    {
        LogCapture log;
        auto game = checkedGame(QStringLiteral("slow"));
        QSignalSpy changes(game.get(), &Game::serverStateChanged);
        const int starts = startCount();
        const QString gate = m_workDir.filePath(QStringLiteral("slow.gate"));
        runCheck(*game, 1, gate);
        // The runs share one control file, which the next call overwrites. The script reads it
        // before it notes its start, so after this wait the first run has its code and gate.
        QTRY_COMPARE_WITH_TIMEOUT(startCount(), starts + 1, 30000);
        runCheck(*game, 0);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("DEBUG", QStringLiteral("Exit code is 0")), 30000);
        QCOMPARE(startCount(), starts + 2);
        // The second run has ended first, with 0, and left the state as it was; the first still
        // waits at its gate.
        QVERIFY(changes.isEmpty());
        QVERIFY(game->isServerAvailable());

        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        // Opening the gate lets the older run end with 1. Its result applies although a newer run
        // has already reported 0.
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 30000);
        QCOMPARE(changes.at(0).at(0).toBool(), false);
        QVERIFY(!game->isServerAvailable());
    }

    // A check that cannot start counts as an unavailable server at once.
    void checkCannotStart()
    {
        auto game = checkedGame(QStringLiteral("broken"));
        QSignalSpy changes(game.get(), &Game::serverStateChanged);
        LogCapture log;
        QFile program(Settings::instance()->getPeriphExecDir() + QLatin1Char('/') + kCheckName);
        // With no execute bit left on the file, even the superuser cannot start it.
        QVERIFY(program.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        QMetaObject::invokeMethod(game.get(), "timer");
        // Given back before anything is compared: a failed comparison leaves the test at once, and
        // later tests need the program.
        QVERIFY(program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Compared without a wait, as the failure has to be handled within the call of timer()
        // itself.
        QCOMPARE(changes.size(), 1);
        QVERIFY(!game->isServerAvailable());
        QVERIFY(log.contains("DEBUG", QStringLiteral("Failure code is %1").arg(int(QProcess::FailedToStart))));
    }

    // A run that ends after its game is gone reaches nobody.
    void checkEndsAfterGame()
    {
        LogCapture log;
        auto gone = checkedGame(QStringLiteral("gone"));
        const int starts = startCount();
        const QString gate = m_workDir.filePath(QStringLiteral("gone.gate"));
        runCheck(*gone, 1, gate);
        QTRY_COMPARE_WITH_TIMEOUT(startCount(), starts + 1, 30000);
        // The game goes while its run still waits at the gate; the run must live on without it,
        // because the test then waits for its end.
        gone.reset();
        // Counted while the gate is still closed, so the end waited for can only come after the
        // game is gone.
        const int ends = endCount();
        QVERIFY(QFile(gate).open(QIODevice::WriteOnly));
        QTRY_COMPARE_WITH_TIMEOUT(endCount(), ends + 1, 30000);
        // A second game's whole run gives the event loop time to deliver a late result of the
        // first, which would then show in the log.
        auto later = checkedGame(QStringLiteral("later"));
        QSignalSpy changes(later.get(), &Game::serverStateChanged);
        runCheck(*later, 1);
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 30000);
        for (const LogCapture::Line &line : log.lines())
            QVERIFY2(!(line.message.startsWith("Exit code") && line.context.contains("gone")),
                     qPrintable(line.context));
    }

    // The check is asked every five seconds, also for a game without one.
    void timerTicks()
    {
        LogCapture log;
        Game game;
        game.readFromGameList(QStringLiteral("ticking"), makeEntry("ticking"));
        // Here the game's own timer must fire, as nothing calls it by hand. The limit spans three
        // ticks, to allow for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("TRACE", "Game ticking timer servercheck="), 15000);
        QVERIFY(game.isServerAvailable());
    }

    void deleteExtraSetupFiles_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("warning");
        QTest::newRow("external source") << QByteArray("1") << true << "";
        QTest::newRow("torrent") << QByteArray("2") << true << "";
        // Type 3 refers to a source by name, and no source is registered as unknown_src. Without
        // it the files are not known, so they stay and a warning is logged.
        QTest::newRow("unknown source") << QByteArray("3") << false
                                        << "No external download source 'unknown_src'; no files deleted";
        // The unknown type leaves the game without a downloader that could delete, so the file
        // stays.
        QTest::newRow("no downloader") << QByteArray("5") << false << "";
    }
    void deleteExtraSetupFiles()
    {
        QFETCH(QByteArray, type);
        QFETCH(bool, deleted);
        QFETCH(QString, warning);
        static int round = 0;
        // A new identifier for each row, because a type-1 source name can be registered just once;
        // a second read with the same one would throw.
        const QString id = QStringLiteral("cleanup%1").arg(++round);
        StringMultimap entry = makeEntry(id.toStdString());
        setSource(entry, node({{"size", "1"}, {"type", type.constData()}, {"location", "unknown_src"},
                               {"filename", "setup.bin"}}));
        if (type == "2" && !TestSupport::PrivateNetwork::inside())
            QSKIP("the torrent session's fixed ports need a private network namespace (root)");
        Game game;
        game.readFromGameList(id, entry);
        // The external downloader's folder, or the torrent's saved copy.
        const QString folder = type == "2" ? DownloadTorrent::getDownloadDir(id, true)
                                           : Settings::instance()->getDownloadDir() + QLatin1Char('/') + id + "_GBR_eng";
        QVERIFY(QDir().mkpath(folder));
        // For the torrent this is the file kept for resuming it; for the other types it carries
        // the filename given in the source, setup.bin.
        QFile file(type == "2" ? DownloadTorrent::getResumeFilename(id) : folder + "/setup.bin");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        LogCapture log;
        game.deleteExtraSetupFiles();
        // Deleting may go on after the call has returned, so the test waits for the file to go.
        if (deleted)
            QTRY_VERIFY_WITH_TIMEOUT(!file.exists(), 30000);
        else
            QVERIFY(file.exists());
        if (!warning.isEmpty())
            QVERIFY(log.contains("WARN", warning));
    }

private:
    // A game with a server check, read and ready but not yet asked. Its control file is its own,
    // while the file of starts and ends is common to the checked games, which is why tests compare
    // counts with one taken beforehand.
    std::unique_ptr<Game> checkedGame(const QString &id)
    {
        StringMultimap entry = makeEntry(id.toStdString());
        StringMultimap check = node({{"checksum", "abc"}});
        check.addChild("Source", node({{"filename", kCheckName}, {"size", "100"}}));
        entry.addChild("PrelaunchCheck", check);
        // The order matters: the script takes its first argument as the control file and its
        // second as the file to note its runs in.
        entry.add("prelaunch_parms", controlPath(id).toStdString());
        entry.add("prelaunch_parms", m_workDir.filePath(QStringLiteral("runs")).toStdString());
        auto game = std::make_unique<Game>();
        game->readFromGameList(id, entry);
        return game;
    }

    QString controlPath(const QString &id) const { return m_workDir.filePath(id + ".control"); }

    // Starts one check run of the game as its timer would; with a gate, the
    // run ends only once the test opens it.
    void runCheck(Game &game, int code, const QString &gate = QString())
    {
        QFile control(controlPath(game.getIdentifier()));
        QVERIFY(control.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Writes "<code> <gate>", for example "1 /w/slow.gate". Without a gate the second field is
        // empty and the script does not wait. The shell's read gives the rest of the line to its
        // last variable, so a blank within the path does no harm.
        control.write(QByteArray::number(code) + ' ' + QFile::encodeName(gate) + '\n');
        // Writing is buffered; the file has to be closed before the script starts and reads it.
        control.close();
        // The game lives in the test's thread, so timer() runs directly and has returned when this
        // call does.
        QMetaObject::invokeMethod(&game, "timer");
    }

    int lineCount(const QByteArray &word) const
    {
        QFile runs(m_workDir.filePath(QStringLiteral("runs")));
        // Before the first run there is no such file, which counts as no runs.
        if (!runs.open(QIODevice::ReadOnly))
            return 0;
        // Counts whole lines equal to the word: "start\nend\nstart\n" holds two starts and one
        // end.
        return runs.readAll().split('\n').count(word);
    }
    int startCount() const { return lineCount("start"); }
    int endCount() const { return lineCount("end"); }

    // Holds the client's working folder, the check script, the control and gate files and the
    // notes of the runs, and is removed with the test object.
    QTemporaryDir m_workDir;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(TestGame)
#include "tst_game.moc"
