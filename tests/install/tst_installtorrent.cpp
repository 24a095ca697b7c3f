#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "download/Download.h"
#include "install/Install.h"
#include "process/BigFileRemoverThread.h"
#include "setup/GameSetup.h"
#include "support/base/TestPrograms.h"
#include "support/client/ClientSetUp.h"
#include "settings/Settings.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/http/NamedServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/torrent/ManagerPasses.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/TorrentManager.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <libtorrent/session.hpp>

#include <memory>

#include <cstdio>

using TestSupport::HttpFixtureResponse;
using TestSupport::TorrentSeeder;

// A torrent game from NONE to DOWNLOADED with a pause and a resume between.
// The torrent manager keeps its fixed ports: the program runs in a private
// network. The torrent file and the statistics server are reached by name
// through a relay; the bytes come from a loopback seeder and its web seed.
class TestInstallTorrent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        QVERIFY(m_dir.isValid());
        QVERIFY(TestSupport::setUpClient(m_dir.path(), QStringLiteral("TUR_tru")));
        QVERIFY(m_named.start());
        const TorrentSeeder::Files files = {{"setup.exe", TestSupport::PatternData::bytes(0, 600 * 1024 + 5)},
                                            {"data/a.bin", TestSupport::PatternData::bytes(9, 150 * 1024)}};
        m_torrent = m_seeder.seed(m_dir.filePath("seed"), "game", files, m_named.server.url("/seed/").toString());
        for (const auto &[path, content] : files)
            m_named.server.route("/seed/game/" + path, HttpFixtureResponse::ok(content).honourRanges());
        m_named.server.route(QStringLiteral("/game.torrent"), HttpFixtureResponse::ok(m_torrent));
        for (const char *script : {"/start.php", "/resume.php", "/abort.php", "/end.php"})
            m_named.server.route(QLatin1String(script), HttpFixtureResponse::ok(""));
        m_seeder.connectTo(TorrentManager::instance()->session().listen_port());
        m_proxy = std::make_unique<TestSupport::ApplicationProxy>(m_named.relay->proxy());
    }

    void torrentRoadWithPauseAndResume()
    {
        Game game;
        readTorrentGame(game, "tgame", "Torrent game",
                        "game|" + TorrentSeeder::digestOf(m_torrent).toStdString() + "|http://files.example/game.torrent",
                        "123456");
        Install install(&game);
        QStringList states;
        connect(&install, &Install::stateChanged, this,
                [&states](QObject *, const QString &from, const QString &to) { states << from + "->" + to; });

        // Slow enough to be paused halfway.
        Settings::instance()->setFEState("P2PDownloadRate", "64");
        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADING, 30000);
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QVERIFY(download);
        QTRY_VERIFY_WITH_TIMEOUT(download->getProgress() > 0, 30000);
        install.pauseDownload();
        QTRY_VERIFY(download->isPaused());
        QCOMPARE(install.getState(), Install::DOWNLOADPAUSED);
        Settings::instance()->setFEState("P2PDownloadRate", "Maximum");
        QVERIFY(install.resumeDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, 60000);
        QVERIFY(!install.getDownloadQ());
        QCOMPARE(states, QStringList({"None->Pending", "Pending->Downloading", "Downloading->DownloadPaused",
                                      "DownloadPaused->Pending", "Pending->Downloading", "Downloading->Downloaded"}));

        QTRY_VERIFY(requestPaths().contains(QStringLiteral("/end.php")));
        QStringList reports;
        for (const auto &request : m_named.server.requests()) {
            if (!request.path().endsWith(QStringLiteral(".php")))
                continue;
            const QUrlQuery query(QUrl::fromEncoded(request.target).query());
            QCOMPARE(query.queryItemValue("filename"), QStringLiteral("tgame_tr"));
            QCOMPARE(query.queryItemValue("totalsize"), QStringLiteral("10000"));
            reports << request.path();
        }
        QCOMPARE(reports.first(), QStringLiteral("/start.php"));
        QCOMPARE(reports.count(QStringLiteral("/abort.php")), 1);
        QCOMPARE(reports.count(QStringLiteral("/resume.php")), 1);
        QCOMPARE(reports.last(), QStringLiteral("/end.php"));
        QVERIFY(reports.indexOf(QStringLiteral("/abort.php")) < reports.indexOf(QStringLiteral("/resume.php")));
    }

    // A payload file replaced by a link to a file of the user's elsewhere:
    // nothing lands in that file, the download fails once with its text,
    // and the install does not resume it at once (the disk would refuse it
    // again); the failed download's torrent leaves the session before the
    // new download's joins it.
    void payloadReplacedByALink()
    {
        const TorrentSeeder::Files files = {{"setup.exe", TestSupport::PatternData::bytes(3, 64 * 1024)},
                                            {"data/big.bin", TestSupport::PatternData::bytes(4, 3 << 20)}};
        const QByteArray torrent =
            m_seeder.seed(m_dir.filePath("linkseed"), "link", files, m_named.server.url("/linkseed/").toString());
        for (const auto &[path, content] : files)
            m_named.server.route("/linkseed/link/" + path, HttpFixtureResponse::ok(content).honourRanges());
        m_named.server.route(QStringLiteral("/link.torrent"), HttpFixtureResponse::ok(torrent));
        Game game;
        readTorrentGame(game, "lgame", "Link game",
                        "link|" + TorrentSeeder::digestOf(torrent).toStdString() + "|http://files.example/link.torrent",
                        "3211264");
        Install install(&game);
        QSignalSpy failures(&install, &Install::downloadFailed);
        QSignalSpy errors(&install, &Install::error);
        const QString outside = m_dir.filePath("users-own.bin");
        const QByteArray userBytes = TestSupport::PatternData::bytes(8, 4096);
        {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(userBytes), qint64(userBytes.size()));
        }

        // Slow enough to be changed halfway (256 KiB/s).
        Settings::instance()->setFEState("P2PDownloadRate", "2048");
        const auto unlimit = qScopeGuard([] { Settings::instance()->setFEState("P2PDownloadRate", "Maximum"); });
        LogCapture log;
        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADING, 30000);
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QVERIFY(download);
        QTRY_VERIFY_WITH_TIMEOUT(download->getDownloadedBytes() > (512 << 10), 60000);
        const QString payload = Settings::instance()->getDownloadDirForGame("lgame") + "/link/data/big.bin";
        // In one step: a write between a removal and the link would meet the
        // changed file instead of the link.
        const QString swap = payload + ".swap";
        QVERIFY(QFile::link(outside, swap));
        QCOMPARE(::rename(QFile::encodeName(swap).constData(), QFile::encodeName(payload).constData()), 0);

        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("WARN", "The download failed on its disk; waiting for a request"),
                                 30000);
        QCOMPARE(install.getState(), Install::DOWNLOADPAUSED);
        // The new download's torrent joins the session once the failed one's has left it.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("INFO", "The earlier download of the torrent has left the session; "
                                                      "adding it"),
                                 30000);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().first().toString().endsWith("download_start_failed_download_file_no_write_access"));
        QCOMPARE(TorrentSeeder::fileContent(outside), userBytes);
        const QStringList errorLines = downloadErrors(log);
        QVERIFY2(errorLines.size() <= 3, qPrintable(errorLines.join(" || ")));
        QVERIFY(errorLines.filter("already exists").isEmpty());
        QVERIFY(!errorLines.filter("Install::onDownloadFailed: ").isEmpty());
        QCOMPARE(errorLines.filter("Too many levels of symbolic links").size(), 1);
        for (const QString &line : errorLines)
            QVERIFY2(!line.trimmed().endsWith(QLatin1Char(':')), qPrintable(line));
    }

    // An unreachable torrent file: three attempts with a growing pause
    // between them, each failed one a WARN with the server's status, one
    // failure told with its reason on the one ERROR line, and nothing
    // fetched after it (the re-initialisation that follows only looks for a
    // download to resume).
    void unreachableTorrentFile()
    {
        const int status = 503;
        const QString path = QStringLiteral("/gone.torrent");
        m_named.server.route(path, HttpFixtureResponse::status(status));
        Game game;
        readTorrentGame(game, "ggame", "Gone game",
                        "gone|" + TorrentSeeder::digestOf(m_torrent).toStdString() + "|http://files.example"
                            + path.toStdString(),
                        "1000");
        Install install(&game);
        QSignalSpy failures(&install, &Install::downloadFailed);
        QSignalSpy errors(&install, &Install::error);
        QElapsedTimer clock;
        clock.start();
        QList<qint64> fetches;
        // The server outlives this row: the count ends with it.
        QObject fetchCount;
        connect(&m_named.server, &TestSupport::HttpFixtureServer::requestReceived, &fetchCount,
                [&fetches, &clock, &path](const TestSupport::HttpFixtureRequest &request) {
                    if (request.path() == path)
                        fetches << clock.elapsed();
                });
        LogCapture log;
        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(fetches.size(), 3, 10000);
        QVERIFY2(fetches.at(1) - fetches.at(0) >= 800, qPrintable(QString::number(fetches.at(1) - fetches.at(0))));
        QVERIFY2(fetches.at(2) - fetches.at(1) >= 1600, qPrintable(QString::number(fetches.at(2) - fetches.at(1))));
        // The manager's passes go on; no request follows the report.
        QVERIFY(TestSupport::managerPassesRun(log, 10));
        QCOMPARE(fetches.size(), 3);
        QCOMPARE(m_named.server.requests(path).size(), 3);
        QCOMPARE(failures.size(), 1);
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().first().toString().endsWith(QLatin1String("download_failed_or_aborted")));
        const QString reason = QStringLiteral("HTTP status %1").arg(status);
        QCOMPARE(downloadErrors(log),
                 QStringList{"Install: Install::onDownloadFailed: torrent file not fetched in 3 attempts: " + reason});
        QCOMPARE(log.leveledMessages(QStringLiteral("TorrentEntry")).filter(QStringLiteral("WARN")),
                 QStringList({"WARN Torrent file fetch 1 of 3 failed: " + reason + "; again in 1000 ms",
                              "WARN Torrent file fetch 2 of 3 failed: " + reason + "; again in 2000 ms",
                              "WARN Torrent file fetch 3 of 3 failed: " + reason + "; giving up"}));
    }

    // A torrent file that cannot be had: the box names the game and says why
    // in the fetch's own words (no translator here: the key stands, the
    // address in its place). A file the server refused is not worth
    // starting again; a server that could not be reached may answer later.
    void torrentFileFailureTellsWhy_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("thenAnotherFile");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("key");
        const QString again = QStringLiteral("download_of_Missing game_failed_start_it_again_to_resume");
        QTest::newRow("not found") << false << false << "download_of_Missing game_failed"
                                   << "content_not_found_url_0s0";
        QTest::newRow("connection refused") << true << false << again << "connection_refused_url_0s0";
        // The last attempt's reason, not an earlier one's.
        QTest::newRow("not found, then another file") << false << true << again << "download_failed_or_aborted";
    }
    void torrentFileFailureTellsWhy()
    {
        QFETCH(bool, refused);
        QFETCH(bool, thenAnotherFile);
        QFETCH(QString, heading);
        QFETCH(QString, key);
        QString address = QStringLiteral("http://files.example/missing.torrent");
        if (thenAnotherFile)
            m_named.server.routeSequence(QStringLiteral("/missing.torrent"),
                                         {HttpFixtureResponse::status(404), HttpFixtureResponse::ok("not the torrent")});
        else
            m_named.server.route(QStringLiteral("/missing.torrent"), HttpFixtureResponse::status(404));
        // A port nobody listens on, reached without the relay, which would
        // take the connection to the fixture.
        if (refused) {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            address = QStringLiteral("http://127.0.0.1:%1/refused.torrent").arg(closed.serverPort());
            closed.close();
            m_proxy.reset();
        }
        const auto relayAgain = qScopeGuard([this] {
            if (!m_proxy)
                m_proxy = std::make_unique<TestSupport::ApplicationProxy>(m_named.relay->proxy());
        });
        Game game;
        const QString identifier = refused ? QStringLiteral("rgame") : QStringLiteral("mgame");
        readTorrentGame(game, identifier, "Missing game",
                        "missing|" + TorrentSeeder::digestOf(m_torrent).toStdString() + "|" + address.toStdString(),
                        "1000");
        Install install(&game);
        QSignalSpy errors(&install, &Install::error);
        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 30000);
        QCOMPARE(errors.first().first().toString(),
                 heading + QLatin1Char('\n') + QString(key).replace(QLatin1String("0s0"), address));
    }

    // A game's clean-up after its installation (removing the downloaded
    // files other than the setup) leaves a download of the game that runs
    // again alone: nothing of it changes while another game's setup file is
    // removed, nor when the removal of the game's own setup file, held back
    // until then, ends. The download then completes.
    void cleanUpLeavesARunningDownloadWhole_data()
    {
        QTest::addColumn<bool>("ownFileHeldBack");
        QTest::newRow("another game's setup file removed") << false;
        QTest::newRow("own setup file's removal held back") << true;
    }
    void cleanUpLeavesARunningDownloadWhole()
    {
        QFETCH(bool, ownFileHeldBack);
        const QString id = ownFileHeldBack ? QStringLiteral("heldgame") : QStringLiteral("keptgame");
        const TorrentSeeder::Files files = {{"setup.exe", TestSupport::PatternData::bytes(5, 64 * 1024)},
                                            {"data/big.bin", TestSupport::PatternData::bytes(6, 3 << 20)}};
        const QByteArray torrent =
            m_seeder.seed(m_dir.filePath(id + "-seed"), id, files, m_named.server.url("/" + id + "-seed/").toString());
        for (const auto &[path, content] : files)
            m_named.server.route("/" + id + "-seed/" + id + "/" + path, HttpFixtureResponse::ok(content).honourRanges());
        m_named.server.route("/" + id + ".torrent", HttpFixtureResponse::ok(torrent));
        Game *game = addTorrentGame(id, id.toStdString() + "|" + TorrentSeeder::digestOf(torrent).toStdString()
                                            + "|http://files.example/" + id.toStdString() + ".torrent",
                                    "3211264");
        QVERIFY(game);
        QVERIFY(GameRepository::instance()->addGame(QStringLiteral("othergame"),
                                                    TestSupport::minimalGameEntry("Other game")));
        const auto forget = qScopeGuard([id] {
            GameRepository::instance()->removeGame(id);
            GameRepository::instance()->removeGame(QStringLiteral("othergame"));
        });

        // The game's earlier installation; the client keeps its setup for
        // the next one.
        GameSetup setup(id);
        const QString setupFile = installerCopy(id);
        QVERIFY(!setupFile.isEmpty());
        // Held back: the remover tries the immutable file again and again.
        const auto takeOff = qScopeGuard([ownFileHeldBack, setupFile] {
            if (ownFileHeldBack)
                QProcess::execute("chattr", {"-i", setupFile});
        });
        if (ownFileHeldBack && QProcess::execute("chattr", {"+i", setupFile}) != 0)
            QSKIP("the file system takes no immutable files here");
        QVERIFY(runInstaller(setup, setupFile));
        if (!ownFileHeldBack)
            QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), int(Setup::SETUPFILEREMOVED), 15000);

        // Its download started again, halfway and paused.
        Install install(game);
        Settings::instance()->setFEState("P2PDownloadRate", "2048");
        const auto unlimit = qScopeGuard([] { Settings::instance()->setFEState("P2PDownloadRate", "Maximum"); });
        QVERIFY(install.startDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADING, 30000);
        auto *download = qobject_cast<Download *>(install.getDownloadQ());
        QVERIFY(download);
        QTRY_VERIFY_WITH_TIMEOUT(download->getDownloadedBytes() > (512 << 10), 60000);
        install.pauseDownload();
        QTRY_VERIFY_WITH_TIMEOUT(download->isPaused(), 30000);
        const QString folder = Settings::instance()->getDownloadDirForGame(id);
        QMap<QString, QByteArray> before;
        // Writes under way at the pause land first.
        QTRY_VERIFY_WITH_TIMEOUT(unchangedSince(folder, before), 30000);
        QVERIFY(before.contains(id + "/data/big.bin"));

        LogCapture log;
        if (ownFileHeldBack) {
            QCOMPARE(setup.getState(), int(Setup::REMOVINGSETUPFILE));
            QCOMPARE(QProcess::execute("chattr", {"-i", setupFile}), 0);
            QTRY_COMPARE_WITH_TIMEOUT(setup.getState(), int(Setup::SETUPFILEREMOVED), 15000);
        } else {
            GameSetup other(QStringLiteral("othergame"));
            const QString otherFile = installerCopy(QStringLiteral("othergame"));
            QVERIFY(runInstaller(other, otherFile));
            QTRY_COMPARE_WITH_TIMEOUT(other.getState(), int(Setup::SETUPFILEREMOVED), 15000);
        }
        QVERIFY(removerCaughtUp());
        const QMap<QString, QByteArray> after = folderContent(folder);
        QCOMPARE(after.keys(), before.keys());
        QVERIFY(after == before);
        QVERIFY(log.messages().filter(folder).filter("added file").isEmpty());

        QVERIFY(install.resumeDownload());
        QTRY_COMPARE_WITH_TIMEOUT(install.getState(), Install::DOWNLOADED, 60000);
        for (const auto &[path, content] : files)
            QCOMPARE(TorrentSeeder::fileContent(folder + "/" + id + "/" + path), content);
    }

private:
    // The same game filed in the catalogue, which its setup looks it up in.
    static Game *addTorrentGame(const QString &identifier, const std::string &location, const std::string &size)
    {
        if (!GameRepository::instance()->addGame(identifier,
                                                 torrentGameEntry(identifier, identifier.toStdString(), location, size)))
            return nullptr;
        return GameRepository::instance()->findByIdentifier(identifier);
    }

    // A copy of the fixture installer (it ends at once) as the game's setup
    // file, in a folder of its own.
    QString installerCopy(const QString &identifier)
    {
        const QString file = m_dir.filePath(identifier + "-setup/setup.exe");
        if (!QDir().mkpath(QFileInfo(file).path())
            || !QFile::copy(TestSupport::TestPrograms::path(QStringLiteral("fake_installer")), file))
            return QString();
        return file;
    }

    // Runs the setup on the file as the client's install does, until the
    // installer has ended well.
    static bool runInstaller(GameSetup &setup, const QString &file)
    {
        QSignalSpy done(&setup, &Setup::done);
        setup.prepare();
        setup.setExeWithPath(file);
        return setup.start() && (done.count() > 0 || done.wait(60000));
    }

    // Every file below the folder, by its path below it, and its bytes.
    static QMap<QString, QByteArray> folderContent(const QString &folder)
    {
        QMap<QString, QByteArray> content;
        QDirIterator walk(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            const QString path = walk.next();
            content.insert(QDir(folder).relativeFilePath(path), TorrentSeeder::fileContent(path));
        }
        return content;
    }

    // Whether the folder holds what it held at the last call, which `last` keeps.
    static bool unchangedSince(const QString &folder, QMap<QString, QByteArray> &last)
    {
        const QMap<QString, QByteArray> now = folderContent(folder);
        const bool same = !now.isEmpty() && now == last;
        last = now;
        return same;
    }

    // Every removal queued before the call has been made: the remover takes
    // what was queued in batches, so a marker queued once an earlier marker's
    // notice is in comes in a batch after everything queued before.
    bool removerCaughtUp()
    {
        QStringList removed;
        QObject receiver;
        connect(BigFileRemoverThread::instance(), &BigFileRemoverThread::removed, &receiver,
                [&removed](const QString &path) { removed.append(path); });
        for (const QString name : {"marker1", "marker2"}) {
            const QString marker = m_dir.filePath(name);
            if (!QFile(marker).open(QIODevice::WriteOnly))
                return false;
            BigFileRemoverThread::instance()->add(marker);
            if (!QTest::qWaitFor([&] { return removed.contains(marker); }, 15000))
                return false;
        }
        return true;
    }

    // A torrent game of the catalogue, at integration level 30.
    static StringMultimap torrentGameEntry(const QString &identifier, const std::string &name,
                                           const std::string &location, const std::string &size)
    {
        StringMultimap source;
        source.add("size", size);
        source.add("type", "2");
        source.add("location", location);
        StringMultimap entry = TestSupport::gameEntryWithSource(name, "30", source);
        entry.add("id", identifier.toStdString());
        return entry;
    }
    static void readTorrentGame(Game &game, const QString &identifier, const std::string &name,
                                const std::string &location, const std::string &size)
    {
        game.readFromGameList(identifier, torrentGameEntry(identifier, name, location, size));
    }

    // The ERROR lines of the torrent download, of its fetch and of the
    // install's failure:
    // the fixture's game (no registry keys, not in a catalogue) adds its own
    // to the re-initialisation.
    static QStringList downloadErrors(const LogCapture &log)
    {
        QStringList errors;
        for (const LogCapture::Line &line : log.lines()) {
            if (line.level == QLatin1String("ERROR")
                && (line.logger.contains(QLatin1String("Torrent")) || line.logger == QLatin1String("FileFetcherHttp")
                    || line.message.startsWith("Install::onDownload")))
                errors << line.logger + ": " + line.message;
        }
        return errors;
    }

    QStringList requestPaths() const
    {
        QStringList paths;
        for (const auto &request : m_named.server.requests())
            paths << request.path();
        return paths;
    }

    QTemporaryDir m_dir;
    TestSupport::NamedServer m_named;
    TorrentSeeder m_seeder;
    QByteArray m_torrent;
    std::unique_ptr<TestSupport::ApplicationProxy> m_proxy;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(TestInstallTorrent)
#include "tst_installtorrent.moc"
