#include "catalogue/Game.h"
#include "download/Download.h"
#include "install/Install.h"
#include "support/client/ClientSetUp.h"
#include "settings/Settings.h"
#include "support/catalogue/GameEntryFixture.h"
#include "support/http/NamedServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/TorrentManager.h"

#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <libtorrent/session.hpp>

#include <memory>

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
        StringMultimap source;
        source.add("size", "123456");
        source.add("type", "2");
        source.add("location", "game|" + TorrentSeeder::digestOf(m_torrent).toStdString()
                                   + "|http://files.example/game.torrent");
        StringMultimap entry = TestSupport::gameEntryWithSource("Torrent game", "30", source);
        entry.add("id", "tgame");
        Game game;
        game.readFromGameList(QStringLiteral("tgame"), entry);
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
        QCOMPARE(states, QStringList({"None->Pending", "Pending->Downloading", "Downloading->Pending",
                                      "Pending->DownloadPaused", "DownloadPaused->Pending", "Pending->Downloading",
                                      "Downloading->Downloaded"}));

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

private:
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
