/*
 * Qt Test cases that build game lists as StringMultimap values, encode them to bytes and feed them
 * to the GameRepository singleton, then check the filed games and the answer strings built from
 * the list. The install tests watch InstallRepository follow the same singleton, and the last test
 * runs a separate client program against a local HTTP server to see where it gets its list from.
 * Both repositories live as long as the process, so the catalogue is emptied before each test and
 * the order of the test functions matters.
 */
#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "download/DownloadExternal.h"
#include "install/Install.h"
#include "install/InstallRepository.h"
#include "platform/RegistryStore.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/devlocal/DevLocalFixture.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/processes/ProcessFixtures.h"
#include "support/registry/ClientRegistry.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;

namespace {

StringMultimap entry(const std::string &id, const std::string &name)
{
    StringMultimap game = TestSupport::minimalGameEntry(name);
    game.add("id", id);
    return game;
}

// Encodes a map into the bytes that parseGameList() takes, so the tests go through the real
// decoding instead of handing over a map.
QByteArray text(const StringMultimap &map)
{
    std::string out;
    map.encode(out);
    return QByteArray::fromStdString(out);
}

// A list in the locales GBR_eng and DEU_deu; GBR_eng has the games a and b,
// offered in both locales and in GBR_eng only.
StringMultimap gameList()
{
    // The offers are fields named locales_ plus the identifier, and they sit beside the Games
    // entries of a locale's map, not inside them. The German map has none: with GBR_eng as the
    // current locale, the answer for DEU_deu comes from the English map's locales_a.
    StringMultimap list;
    list.add("locale", "GBR_eng");
    list.add("locale", "DEU_deu");
    StringMultimap english;
    english.addChild("Games", entry("a", "Alpha"));
    english.addChild("Games", entry("b", "Beta"));
    english.add("locales_a", "GBR_eng");
    english.add("locales_a", "DEU_deu");
    english.add("locales_b", "GBR_eng");
    StringMultimap german;
    german.addChild("Games", entry("a", "Alpha DE"));
    StringMultimap gameSet;
    gameSet.addChild("GBR_eng", english);
    gameSet.addChild("DEU_deu", german);
    list.addChild("GameSet", gameSet);
    return list;
}

// Gives write access to one locale's map inside the list, so a test can change the list in place.
// child() hands out a const reference, hence the cast; the result refers into the list and must
// not outlive it.
StringMultimap &localeMap(StringMultimap &list, const char *locale = "GBR_eng")
{
    return const_cast<StringMultimap &>(list.child("GameSet").child(locale));
}

} // namespace

// Qt Test runs the private slots in the order they are declared. Keep any test that calls
// InstallRepository::instance() below installsOfGamesFiledBefore(), which needs to be the one that
// creates it.
class TestGameRepository : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests. The locale set here decides which map of GameSet the games are
    // filed from, so the expected values in the tests depend on it being GBR_eng.
    void initTestCase()
    {
        QVERIFY(ClientStartup::initCrypto());
        ClientStartup::applyIdentity();
        QVERIFY(m_workDir.isValid());
        Settings::instance()->setWorkingDir(m_workDir.path());
        Settings::instance()->setLocale(QStringLiteral("GBR_eng"));
    }

    // Qt Test calls this before each test function and each data row. Games stay filed when
    // another list is parsed, so without the clearing one row's games would show up in the next.
    void init() { GameRepository::instance()->clear(); }

    // The page's answers, and the games of the current locale, for lists
    // with the Part's quirks.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("games");
        QTest::addColumn<QString>("locales");
        QTest::addColumn<QString>("englishGames");
        QTest::addColumn<QString>("germanGames");
        QTest::addColumn<QString>("matrix");
        QTest::addColumn<QString>("warning");

        // The matrix has its locales in key order, DEU_deu before GBR_eng, although gameList()
        // adds GBR_eng first. The locales column keeps the order of the list instead.
        const QString matrix =
            "{\"DEU_deu\":{\"a\":\"Alpha DE\"},\"GBR_eng\":{\"a\":\"Alpha\",\"b\":\"Beta\"}}";
        QTest::newRow("plain list") << text(gameList()) << QStringList{"a", "b"}
                                    << "[\"GBR_eng\",\"DEU_deu\"]" << "{\"a\",\"b\"}" << "{\"a\"}"
                                    << matrix << "";
        // An empty answer still counts as parsed, since parse() expects true in every row; what
        // tells it apart is the warning and the empty results.
        QTest::newRow("empty answer") << QByteArray() << QStringList() << "[]" << "{}" << "{}" << "{}"
                                      << "Couldn't find locale GBR_eng.";
        {
            // Copies GameSet alone, leaving out the "locale" values. The games are still filed and
            // the matrix is whole, but the per-locale answers are empty although locales_a and
            // locales_b are there: those answers depend on the locales the list names.
            StringMultimap list = gameList();
            StringMultimap bare;
            bare.addChild("GameSet", list.child("GameSet"));
            QTest::newRow("current locale not listed")
                << text(bare) << QStringList{"a", "b"} << "[]" << "{}" << "{}" << matrix
                << "Couldn't find locale GBR_eng.";
        }
        {
            // The second entry for a files no second game, yet the per-locale answers go entry by
            // entry. With the entries a, b, a, GBR_eng gives a, b, a and DEU_deu, offered for a
            // alone, gives a twice. The matrix likewise repeats the key a.
            StringMultimap list = gameList();
            localeMap(list).addChild("Games", entry("a", "Alpha again"));
            QTest::newRow("identifier twice") << text(list) << QStringList{"a", "b"}
                                              << "[\"GBR_eng\",\"DEU_deu\"]" << "{\"a\",\"b\",\"a\"}"
                                              << "{\"a\",\"a\"}"
                                              << "{\"DEU_deu\":{\"a\":\"Alpha DE\"},\"GBR_eng\":{\"a\":\"Alpha\",\"b\":\"Beta\",\"a\":\"Alpha again\"}}"
                                              << "";
        }
        {
            // locales_b now holds GBR_eng, GBR_eng and FRA_fra, so b appears twice for GBR_eng.
            // FRA_fra is not among the list's locales, and parse() checks that its answer stays
            // empty.
            StringMultimap list = gameList();
            localeMap(list).add("locales_b", "GBR_eng");
            localeMap(list).add("locales_b", "FRA_fra");
            QTest::newRow("locale twice, locale not in the list")
                << text(list) << QStringList{"a", "b"} << "[\"GBR_eng\",\"DEU_deu\"]"
                << "{\"a\",\"b\",\"b\"}" << "{\"a\"}" << matrix << "";
        }
        {
            // Entries are counted from zero: a is 0, b is 1, and the one without an id is 2, the
            // number in the warning. Delta is a complete entry despite its variable's name and
            // shows that reading goes on after the skipped one. It has no locales_d field, so it
            // is filed and in the matrix but missing from the per-locale answers.
            StringMultimap list = gameList();
            StringMultimap noId;
            noId.add("loc_name", "No id");
            localeMap(list).addChild("Games", noId);
            StringMultimap broken = entry("d", "Delta");
            localeMap(list).addChild("Games", broken);
            QTest::newRow("entry without id")
                << text(list) << QStringList{"a", "b", "d"} << "[\"GBR_eng\",\"DEU_deu\"]"
                << "{\"a\",\"b\"}" << "{\"a\"}"
                << "{\"DEU_deu\":{\"a\":\"Alpha DE\"},\"GBR_eng\":{\"a\":\"Alpha\",\"b\":\"Beta\",\"d\":\"Delta\"}}"
                << "Game list entry 2 has no id; skipped";
        }
        {
            // Builds an entry that lacks "uninstaller" by copying the other fields one at a time.
            // The Source child has to be added separately, because the loop copies string values
            // and not nested maps.
            StringMultimap list = gameList();
            StringMultimap partial = entry("p", "Partial");
            StringMultimap rebuilt;
            for (const auto &[key, values] : partial.elements())
                if (key != "uninstaller")
                    for (const std::string &value : values)
                        rebuilt.add(key, value);
            rebuilt.addChild("Source", partial.child("Source"));
            localeMap(list).addChild("Games", rebuilt);
            // The offer makes the row tell two cases apart: p is left out of the GBR_eng answer
            // because it was not filed, not for want of a locale. The matrix is taken from the
            // list itself and still shows it.
            localeMap(list).add("locales_p", "GBR_eng");
            QTest::newRow("entry without a required key")
                << text(list) << QStringList{"a", "b"} << "[\"GBR_eng\",\"DEU_deu\"]" << "{\"a\",\"b\"}"
                << "{\"a\"}"
                << "{\"DEU_deu\":{\"a\":\"Alpha DE\"},\"GBR_eng\":{\"a\":\"Alpha\",\"b\":\"Beta\",\"p\":\"Partial\"}}"
                << "Game 'p' skipped: No such field";
        }
        // Identifiers that are path steps or contain a separator or a control character are not
        // filed, even with an offer in locales_. The matrix still lists them, escaped as JSON: the
        // backslash in a\b is doubled and the tab becomes \t, while the other three appear as they
        // are.
        for (const char *id : {"..", ".", "a/b", "a\\b", "tab\there"}) {
            StringMultimap list = gameList();
            localeMap(list).addChild("Games", entry(id, "Unsafe"));
            localeMap(list).add(std::string("locales_") + id, "GBR_eng");
            QTest::addRow("unsafe identifier %s", id)
                << text(list) << QStringList{"a", "b"} << "[\"GBR_eng\",\"DEU_deu\"]" << "{\"a\",\"b\"}"
                << "{\"a\"}"
                << QString("{\"DEU_deu\":{\"a\":\"Alpha DE\"},\"GBR_eng\":{\"a\":\"Alpha\",\"b\":\"Beta\",")
                       + (QByteArray(id) == "a\\b" ? "\"a\\\\b\""
                          : QByteArray(id) == "tab\there" ? "\"tab\\there\""
                                                          : "\"" + QString(id) + "\"")
                       + ":\"Unsafe\"}}"
                << QStringLiteral("Game identifier '%1' is not a plain name; entry skipped").arg(id);
        }
        {
            // The entry q goes into the German map, so it is not filed under GBR_eng and its name
            // can be seen in the matrix alone. The extra locale a"b checks the same escaping in
            // getLocales().
            StringMultimap list = gameList();
            StringMultimap quoted = entry("q", "Say \"hi\" \\ bye\n");
            localeMap(list, "DEU_deu").addChild("Games", quoted);
            list.add("locale", "a\"b");
            QTest::newRow("values with quotes")
                << text(list) << QStringList{"a", "b"} << "[\"GBR_eng\",\"DEU_deu\",\"a\\\"b\"]"
                << "{\"a\",\"b\"}" << "{\"a\"}"
                << "{\"DEU_deu\":{\"a\":\"Alpha DE\",\"q\":\"Say \\\"hi\\\" \\\\ bye\\n\"},\"GBR_eng\":{\"a\":\"Alpha\",\"b\":\"Beta\"}}"
                << "";
        }
        {
            // The nameless entry is in a locale other than the current one, so it is neither filed
            // nor given a place in the matrix, and the results equal those of the plain list.
            StringMultimap list = gameList();
            localeMap(list, "DEU_deu").addChild("Games", StringMultimap());
            QTest::newRow("other locale's entry without id") << text(list) << QStringList{"a", "b"}
                                                             << "[\"GBR_eng\",\"DEU_deu\"]"
                                                             << "{\"a\",\"b\"}" << "{\"a\"}" << matrix
                                                             << "";
        }
    }
    void parse()
    {
        QFETCH(QByteArray, list);
        QFETCH(QStringList, games);
        QFETCH(QString, locales);
        QFETCH(QString, englishGames);
        QFETCH(QString, germanGames);
        QFETCH(QString, matrix);
        QFETCH(QString, warning);

        GameRepository *repository = GameRepository::instance();
        // The capture has to exist before parsing starts, because the expected warning is logged
        // during parseGameList().
        LogCapture log;
        QVERIFY(repository->parseGameList(list));
        // Reads the games back by index, so the comparison covers their order and number as well
        // as their identifiers.
        QStringList filed;
        for (int i = 0; i < repository->count(); ++i)
            filed.append(repository->getAt(i)->getIdentifier());
        QCOMPARE(filed, games);
        QCOMPARE(repository->getLocales(), locales);
        QCOMPARE(repository->gamesForLocale(QStringLiteral("GBR_eng")), englishGames);
        QCOMPARE(repository->gamesForLocale(QStringLiteral("DEU_deu")), germanGames);
        QCOMPARE(repository->gamesForLocale(QStringLiteral("FRA_fra")), QStringLiteral("{}"));
        QCOMPARE(repository->localeMatrix(), matrix);
        // An empty warning column means the log is not looked at, not that it has to be empty.
        if (!warning.isEmpty())
            QVERIFY2(log.contains("WARN", warning), qPrintable(log.messages().join('\n')));
    }

    void lookups()
    {
        GameRepository *repository = GameRepository::instance();
        QVERIFY(repository->parseGameList(text(gameList())));
        QCOMPARE(repository->count(), 2);
        Game *a = repository->findByIdentifier(QStringLiteral("a"));
        QVERIFY(a);
        QCOMPARE(a->getName(), QStringLiteral("Alpha"));
        QCOMPARE(repository->findByIdentifierFE(QStringLiteral("a")), a);
        QCOMPARE(repository->findByIdentifier(QStringLiteral("z")), nullptr);
        // Valid indexes run from 0 to count() - 1. With two games, -1 and 2 lie just outside and
        // give a null pointer.
        QCOMPARE(repository->getAt(-1), nullptr);
        QCOMPARE(repository->getAt(2), nullptr);
        QCOMPARE(repository->getAt(1)->getIdentifier(), QStringLiteral("b"));
        QCOMPARE(repository->localesForGame(QStringLiteral("a")), QStringLiteral("[\"GBR_eng\",\"DEU_deu\"]"));
        QCOMPARE(repository->localesForGame(QStringLiteral("z")), QStringLiteral("[]"));
        QCOMPARE(repository->getGameListNode().values("locale").size(), std::size_t(2));

        // A QPointer turns null when its object is destroyed, so this checks that the game is gone
        // by the time removeGame() returns. From then on the plain pointer a must not be used.
        QPointer<Game> watched(a);
        QVERIFY(repository->removeGame(QStringLiteral("a")));
        QVERIFY(watched.isNull());
        QVERIFY(!repository->removeGame(QStringLiteral("a")));
        QVERIFY(!repository->removeGame(QString()));
        // Three additions that are refused: an identifier already filed, an empty identifier, and
        // an entry that has a nested map but no fields of its own.
        QVERIFY(!repository->addGame(QStringLiteral("b"), entry("b", "again")));
        QVERIFY(!repository->addGame(QString(), entry("", "none")));
        StringMultimap nestedOnly;
        nestedOnly.addChild("Source", StringMultimap());
        QVERIFY(!repository->addGame(QStringLiteral("n"), nestedOnly));
        QVERIFY(repository->deleteAllGames());
        QCOMPARE(repository->count(), 0);
        // Deleting from an empty repository succeeds too, unlike removeGame(), which returns false
        // when there is nothing to remove.
        QVERIFY(repository->deleteAllGames());
    }

    // A game shares its entry with the list it was read from; a list read
    // again (its games stay filed) must leave the earlier games' entries,
    // settings and ID mappings whole.
    void gamesKeepTheirEntriesWhenTheListIsReadAgain()
    {
        GameRepository *repository = GameRepository::instance();
        StringMultimap first = gameList();
        StringMultimap &firstGames = localeMap(first);
        StringMultimap alpha = entry("a", "Alpha");
        StringMultimap settings;
        settings.add("app_id", "17");
        alpha.addChild("Settings", settings);
        StringMultimap mappings;
        mappings.add("store", "100017");
        alpha.addChild("ID_Mappings", mappings);
        // Empties the English map inside the first list through the reference, offers included, so
        // that the extended alpha becomes its one entry.
        firstGames = StringMultimap();
        firstGames.addChild("Games", alpha);
        QVERIFY(repository->parseGameList(text(first)));
        Game *a = repository->findByIdentifier(QStringLiteral("a"));
        QVERIFY(a);

        // The second list has an a without the added Settings and ID_Mappings values. The game
        // must remain the same object with its first entry, so 17 and 100017 are still found,
        // while getGameListNode() already returns the new list.
        QVERIFY(repository->parseGameList(text(gameList())));
        QCOMPARE(repository->findByIdentifier(QStringLiteral("a")), a);
        QCOMPARE(a->getEntryNode().value("loc_name"), std::string("Alpha"));
        QCOMPARE(a->getSetting(QStringLiteral("app_id")), QStringLiteral("17"));
        QCOMPARE(a->getMappedID(QStringLiteral("store")), QStringLiteral("100017"));
        QVERIFY(repository->getGameListNode() == gameList());
    }

    // The install repository, built after the catalogue filed games (this is
    // the first test to ask for it), makes their installs; the catalogue
    // itself knows nothing of installs.
    void installsOfGamesFiledBefore()
    {
        GameRepository *repository = GameRepository::instance();
        QVERIFY(repository->parseGameList(text(gameList())));
        // The games must be filed before this call. If the repository existed already, the
        // installs would come from the signals for newly added games, which
        // installsFollowTheGames() covers.
        InstallRepository *installs = InstallRepository::instance();
        QCOMPARE(installs->count(), 2);
        for (const QString &identifier : {QStringLiteral("a"), QStringLiteral("b")}) {
            QVERIFY(installs->findByIdentifier(identifier));
            QCOMPARE(installs->findByIdentifier(identifier)->getGame(), repository->findByIdentifier(identifier));
        }
        QVERIFY(repository->deleteAllGames());
        QCOMPARE(installs->count(), 0);
    }

    // Each filed game gets its install; a game leaves after its install.
    void installsFollowTheGames()
    {
        GameRepository *repository = GameRepository::instance();
        InstallRepository *installs = InstallRepository::instance();
        QStringList events;
        // Makes a handler that writes "what identifier flag". The flag is 1 if, at the moment of
        // the signal, the catalogue still finds the install's own game under its identifier, and 0
        // otherwise; that is how the order of game and install becomes visible.
        const auto record = [&events, repository](const char *what) {
            return [&events, repository, what](Install *install) {
                Game *game = install->getGame();
                events << QStringLiteral("%1 %2 %3")
                              .arg(what, install->getIdentifier(),
                                   QString::number(game && repository->findByIdentifier(game->getIdentifier()) == game));
            };
        };
        connect(installs, &InstallRepository::added, this, record("added"));
        connect(installs, &InstallRepository::removed, this, record("removed"));

        QVERIFY(repository->parseGameList(text(gameList())));
        QCOMPARE(installs->count(), 2);
        QCOMPARE(installs->findByIdentifier(QStringLiteral("b"))->getGame(),
                 repository->findByIdentifier(QStringLiteral("b")));
        // The refused duplicate must leave no trace in the events: no second "added b" is expected
        // below.
        QVERIFY(!repository->addGame(QStringLiteral("b"), entry("b", "again")));
        QVERIFY(repository->addGame(QStringLiteral("c"), entry("c", "Gamma")));
        QVERIFY(repository->removeGame(QStringLiteral("a")));
        QVERIFY(!installs->findByIdentifier(QStringLiteral("a")));
        QVERIFY(repository->deleteAllGames());
        // The handlers hold a reference to the local list of events, while the install repository
        // lives on after this function. They have to be cut off before the list goes out of scope.
        disconnect(installs, nullptr, this, nullptr);
        QCOMPARE(installs->count(), 0);
        // Games are filed before their installs are made and still there when
        // the install goes.
        QCOMPARE(events, QStringList({"added a 1", "added b 1", "added c 1", "removed a 1", "removed b 1",
                                      "removed c 1"}));
    }

    // The map-entry route, which nothing in the client reaches.
    void variantMapRoute()
    {
        GameRepository *repository = GameRepository::instance();
        QSignalSpy errors(repository, &GameRepository::error);
        QVariantMap game{{"realname", "Mapped"},
                         {"downloadsize", 100},
                         {"download", QVariantMap{{"torrent", "http://t/x.torrent"}, {"torrentprefered", true}}},
                         {"installation", QVariantMap{{"version", "1.2.3"}, {"filenames", QStringList{"g.exe"}}}}};
        // Games are keyed by identifier under result and games, so "m" becomes the identifier, and
        // the name comes from "realname".
        QVariantMap answer{{"result", QVariantMap{{"games", QVariantMap{{"m", game}}}}}};
        // The slot is called by name through the meta-object system. A first argument of 1 reports
        // a failed fetch and raises the error signal; with 0 the same answer is read and the
        // signal count stays at one.
        QMetaObject::invokeMethod(repository, "fetchedGameList", Q_ARG(int, 1), Q_ARG(QVariantMap, answer));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("error_on_loading_gamelist"));
        QMetaObject::invokeMethod(repository, "fetchedGameList", Q_ARG(int, 0), Q_ARG(QVariantMap, answer));
        QCOMPARE(errors.size(), 1);
        Game *mapped = repository->findByIdentifier(QStringLiteral("m"));
        QVERIFY(mapped);
        QCOMPARE(mapped->getName(), QStringLiteral("Mapped"));
        // Each part of the version gets four decimal digits below the one before it: 1.2.3 becomes
        // 1 * 100000000 + 2 * 10000 + 3 = 100020003.
        QCOMPARE(mapped->getVersionNumber(), qint64(100020003));
        // The temporary space is twice the download size, 2 * 100. The torrent size and installed
        // size, which the map does not give, come back as -1.
        QCOMPARE(mapped->getTemporarySpace(), qint64(200));
        QCOMPARE(mapped->getTorrentSize(), qint64(-1));
        QVERIFY(mapped->isTorrentDownload());
        QCOMPARE(mapped->getTorrentUrl(), QStringLiteral("http://t/x.torrent"));
        QCOMPARE(mapped->getExecutables(), QStringList{QStringLiteral("g.exe")});
        QCOMPARE(mapped->getInstalledSize(), qint64(-1));
    }

    // Each stage of the start-up's fetch in runs of a client of its own: the
    // failure count lives as long as the process. Runs of a row share a disk
    // cache. The start-up names the list by locale ("MainApp/GameListName"
    // is "Gamelist_GBR_eng"); an earlier run fills the cache for that name
    // through the fall-back setting.
    void stages_data()
    {
        QTest::addColumn<QList<QVariantMap>>("runs");
        const QByteArray list = text(gameList());
        // Describes one client run: the body for the global list, the body for the fall-back list,
        // the settings to store, and the expected exit code and output lines. A body given as {}
        // is a null byte array, which answer() turns into a server error.
        const auto run = [](const QByteArray &global, const QByteArray &fallback, const QVariantMap &settings,
                            int exitCode, const QStringList &lines) {
            return QVariantMap{{"global", global},   {"fallback", fallback}, {"settings", settings},
                               {"exit", exitCode},   {"lines", lines}};
        };
        const QStringList parsed{"init true", "games 2", "locales [\"GBR_eng\",\"DEU_deu\"]"};
        const QStringList none{"no game list", "running without games: []", "init false", "games 0",
                               "locales []"};
        const QVariantMap noSettings;
        QTest::newRow("first GET") << QList<QVariantMap>{run(list, {}, noSettings, 0, parsed)};
        QTest::newRow("fall-back GET") << QList<QVariantMap>{run({}, list, noSettings, 0, parsed)};
        // The first run's setting makes the fall-back request ask for Gamelist_GBR_eng, so the
        // copy is cached under the name the start-up looks for. In the second run both requests
        // fail and that copy is used.
        QTest::newRow("cached copy by name")
            << QList<QVariantMap>{
                   run({}, list, {{"MainApp/GameListUrlFallback", "Gamelist_GBR_eng"}}, 0, parsed),
                   run({}, {}, noSettings, 0,
                       QStringList{"DEBUG Json with your locale was loaded from cache."} + parsed)};
        // The first run caches the default gamelist.json. In the second the setting sends the
        // request to other.json, which fails, and the copy from the first run is still found.
        QTest::newRow("cached fall-back copy")
            << QList<QVariantMap>{
                   run({}, list, noSettings, 0, parsed),
                   run({}, {}, {{"MainApp/GameListUrlFallback", "other.json"}}, 0,
                       QStringList{"DEBUG Json fall-back file was loaded from cache."} + parsed)};
        QTest::newRow("nothing anywhere") << QList<QVariantMap>{run({}, {}, noSettings, -1, none)};
    }
    void stages()
    {
        QFETCH(QList<QVariantMap>, runs);
        // The test serves on port 80 and would clash with the machine's own network, so it runs in
        // a private namespace or is skipped.
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        QTemporaryDir client;
        QVERIFY(client.isValid());
        QFile marker(client.filePath(QStringLiteral("Base.txt")));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.write(DevLocalFixture::kMarker);
        marker.close();
        QTemporaryDir cache;
        QVERIFY(cache.isValid());
        // The client inherits the environment, so its cache lands in this directory. It is created
        // once per row, which lets a later run find what an earlier one stored.
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());

        // The server answers from a thread of its own, as this thread is blocked in runToEnd()
        // while the client makes its requests.
        HttpFixtureServer server;
        QVERIFY(server.listen(HttpFixtureServer::Thread::Own, 80));
        for (const QVariantMap &run : runs) {
            Platform::RegistryStore &user = ClientRegistry::userStore();
            // Clears what the previous run stored, so a run sees just its own settings. The sync()
            // below must come before the client starts, since another process reads them.
            user.remove(QStringLiteral("MainApp"));
            const QVariantMap settings = run.value("settings").toMap();
            for (auto setting = settings.cbegin(); setting != settings.cend(); ++setting)
                user.setValue(setting.key(), setting.value());
            user.sync();
            const QString fallbackName = settings.value("MainApp/GameListUrlFallback", "gamelist.json").toString();
            server.route(QStringLiteral("/vlx-config/Gamelist_Global"), answer(run.value("global").toByteArray()));
            // The two fixed names fail by default, and the route for the fall-back name comes last
            // so that it takes their place when it is the same path. For a setting of
            // Gamelist_GBR_eng it replaces the route just above it.
            server.route(QStringLiteral("/vlx-config/gamelist.json"), answer({}));
            server.route(QStringLiteral("/vlx-config/Gamelist_GBR_eng"), answer({}));
            server.route("/vlx-config/" + fallbackName, answer(run.value("fallback").toByteArray()));

            const ProcessFixtures::ProgramRun result = ProcessFixtures::runToEnd(
                TestSupport::TestPrograms::path(QStringLiteral("gamelist_client")), {client.path()}, 60000);
            QVERIFY2(result.finished, result.errors.constData());
            const QStringList lines = QString::fromUtf8(result.output).split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.join(QLatin1Char('\n')), run.value("lines").toStringList().join(QLatin1Char('\n')));
            // An exit status keeps eight bits, so a client ending with -1 is reported as 255.
            // Cutting both sides to qint8 makes them equal again.
            QCOMPARE(qint8(result.exitCode), qint8(run.value("exit").toInt()));
        }
        qunsetenv("XDG_CACHE_HOME");
    }

private:
    // Tells a null body from an empty one: null gives status 500, while an empty but non-null
    // array would be a successful answer without content.
    static HttpFixtureResponse answer(const QByteArray &body)
    {
        return body.isNull() ? HttpFixtureResponse::status(500) : HttpFixtureResponse::ok(body);
    }

    QTemporaryDir m_workDir;
};

// The .moc file has to be included below because the Q_OBJECT class is defined in this source file
// and not in a header.
VLX_PRIVATE_NETWORK_TEST_MAIN(TestGameRepository)

#include "tst_gamerepository.moc"
