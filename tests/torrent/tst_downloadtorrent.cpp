#include "download/DownloadRepository.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/HttpFixtureServer.h"
#include "support/LogCapture.h"
#include "support/PatternData.h"
#include "support/PrivateNetwork.h"
#include "support/TorrentSeeder.h"
#include "torrent/DownloadTorrent.h"
#include "torrent/TorrentEntry.h"
#include "torrent/TorrentManager.h"

#include <QtTest>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include <memory>

using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::TorrentSeeder;

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QStringList addedToRemover(const LogCapture &log)
{
    QStringList added;
    for (const QString &message : log.messages()) {
        if (message.startsWith(QLatin1String("added file ")))
            added.append(message.mid(11));
    }
    return added;
}

} // namespace

// The torrent manager keeps the fixed ports 6881-6889: the program runs in a
// private network (see main). The game's torrent comes from the HTTP fixture,
// its bytes from the loopback seeder and from the fixture as web seed.
class TestDownloadTorrent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!TestSupport::PrivateNetwork::inside())
            QSKIP("a private network namespace needs root");
        ClientStartup::applyIdentity();
        QVERIFY(ClientStartup::initCrypto());
        QVERIFY(m_dir.isValid());
        QVERIFY(m_http.listen());
        m_files = {{"tools/first.exe", TestSupport::PatternData::bytes(1, 20000)},
                   {"setup.exe", TestSupport::PatternData::bytes(0, 400 * 1024 + 5)},
                   {"data/a.bin", TestSupport::PatternData::bytes(9, 150 * 1024)},
                   {"Readme.EXE", "read me"}};
        m_torrent = m_seeder.seed(m_dir.filePath("seed"), "game", m_files, m_http.url("/seed/").toString());
        for (const auto &[path, content] : m_files)
            m_http.route("/seed/game/" + path, HttpFixtureResponse::ok(content).honourRanges());
        m_http.route("/game.torrent", HttpFixtureResponse::ok(m_torrent));
        m_seeder.connectTo(TorrentManager::instance()->session().listen_port());
    }

    // Fetched, started, paused, resumed and complete; done only once the
    // session has confirmed the removal, with every file kept.
    void downloadsPausesResumesCompletes()
    {
        LogCapture log;
        // Slow enough to be paused halfway.
        Settings::instance()->setFEState("P2PDownloadRate", "64");
        auto *download = DownloadRepository::instance()->createDownload<DownloadTorrent>(reference(), "GameA");
        QVERIFY(download);
        QCOMPARE(download->getDownloadType(), Download::TORRENT);
        QVERIFY(!download->isDownloading());
        QSignalSpy progress(download, &Download::progress);
        QSignalSpy pausing(download, &Download::tryingToPause);
        QSignalSpy paused(download, &Download::downloadPaused);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->Download::isDownloading(), 30000);
        QVERIFY(download->isDownloading());
        const QString folder = Settings::instance()->getDownloadDirForGame("GameA");
        const QString copy = folder + "/Download__GameA.vlxp2p";
        QTRY_COMPARE_WITH_TIMEOUT(TorrentSeeder::fileContent(copy), m_torrent, 30000);
        QCOMPARE(DownloadTorrent::getResumeFilename("GameA"), copy);
        // The last ".exe" in the torrent's order; not "Readme.EXE".
        QCOMPARE(download->getDestFileName(), folder + "/game/setup.exe");
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toFloat() > 0, 30000);
        QCOMPARE(progress.last().at(1).toInt(), 0);
        QCOMPARE(progress.last().at(2).toInt(), 0);

        download->pause("FrontEnd");
        QTRY_VERIFY_WITH_TIMEOUT(download->isPaused(), 30000);
        QCOMPARE(pausing.size(), 2); // the base's pause, then the torrent's own
        QCOMPARE(paused.size(), 1);
        QVERIFY(!download->isDownloading());
        QCOMPARE(download->getPauseReason(), QStringLiteral("FrontEnd"));
        QTest::qWait(100);
        progress.clear();
        QTest::qWait(2000);
        QCOMPARE(progress.size(), 0); // no ticks while paused
        QVERIFY(download->getProgress() < 1);

        Settings::instance()->setFEState("P2PDownloadRate", "Maximum");
        download->resume();
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded(), 60000);
        QCOMPARE(download->torrentId(), qint64(0));
        QCOMPARE(download->getProgress(), 1.0f);
        QCOMPARE(download->getSize(), qint64(20000 + 400 * 1024 + 5 + 150 * 1024 + 7));
        const QStringList messages = log.messages();
        const int notice = messages.indexOf(QRegularExpression(
            QStringLiteral("libtorrent Alert \\(Type: %1\\).*").arg(lt::torrent_removed_alert::alert_type)));
        QVERIFY(notice >= 0);
        QVERIFY(messages.indexOf("removeHandlerDownload") > notice);
        // Peers and the web seed together; the share stays once done.
        const float ratio = download->getP2PRatio();
        QVERIFY(ratio >= 0 && ratio <= 1);
        QCOMPARE(download->getP2PRatio(), ratio);
        // Done means written.
        for (const auto &[path, content] : m_files)
            QCOMPARE(TorrentSeeder::fileContent(folder + "/game/" + path), content);
        QVERIFY(DownloadRepository::instance()->del(download));
    }

    // A saved copy with the expected digest: no request, and before the
    // constructor returns the torrent is in the session, paused, with its
    // installer chosen. A handler of downloadDone() that deletes the download
    // does not remove the torrent a second time.
    void savedCopyIsUsed()
    {
        const int requests = m_http.requests("/game.torrent").size();
        QVERIFY(writeFile(DownloadTorrent::getResumeFilename("GameA"), m_torrent));
        LogCapture log;
        QPointer<DownloadTorrent> download =
            DownloadRepository::instance()->createDownload<DownloadTorrent>(reference(), "GameA");
        QVERIFY(download);
        const QString folder = Settings::instance()->getDownloadDirForGame("GameA");
        QCOMPARE(download->getDestFileName(), folder + "/game/setup.exe");
        QVERIFY(download->torrentId() > 0);
        QVERIFY(!download->isDownloading());
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
        QVERIFY(entry->isPaused());
        QVERIFY(bool(entry->m_handle.flags() & lt::torrent_flags::paused));
        QCOMPARE(TorrentSeeder::fileContent(DownloadTorrent::getResumeFilename("GameA")), m_torrent);
        QCOMPARE(m_http.requests("/game.torrent").size(), requests);
        QVERIFY(download->isResumable());

        const qint64 id = download->torrentId();
        connect(download, &Download::downloadDone, this,
                [download] { DownloadRepository::instance()->del(download); });
        download->start();
        // The files are on disk already: the check finds them complete.
        QTRY_VERIFY_WITH_TIMEOUT(download.isNull(), 60000);
        QTest::qWait(600);
        QCOMPARE(log.messages().filter(QStringLiteral("Removing %1").arg(id)).size(), 1);
        QVERIFY(!log.contains("WARN", QStringLiteral("No torrent %1 to remove").arg(id)));

        // Last recorded first, then the copy; the installers stay.
        log.clear();
        DownloadTorrent::deleteFiles("GameA");
        const QStringList expected{folder + "/game/Readme.EXE", folder + "/game/data/a.bin"};
        QCOMPARE(addedToRemover(log).mid(0, 2), expected);
        QCOMPARE(addedToRemover(log).last(), DownloadTorrent::getResumeFilename("GameA"));
        QVERIFY(!addedToRemover(log).contains(folder + "/game/setup.exe"));
    }

    // Paused while its torrent file is first fetched there is no copy to
    // resume from: the download is aborted.
    void pauseWhileFetchingAborts()
    {
        m_http.route("/stalled.torrent", HttpFixtureResponse::ok("x").stallAfterHeaders());
        std::unique_ptr<DownloadTorrent> download(
            new DownloadTorrent("n|" + TorrentSeeder::digestOf(m_torrent) + "|" + m_http.url("/stalled.torrent").toString(),
                                "GameStalled"));
        QSignalSpy aborted(download.get(), &Download::downloadAborted);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->Download::isDownloading(), 30000);
        QVERIFY(!download->isResumable());
        download->pause("FrontEnd");
        QCOMPARE(aborted.size(), 1);
        QCOMPARE(download->torrentId(), qint64(0));
        QVERIFY(!download->Download::isPaused());
    }

    // A download handed back waits for the event loop to delete it; events
    // processed outside the loop (as inside a handler) leave it pending. Its
    // torrent file arriving meanwhile leaves no copy for the next start.
    void handedBackWritesNoCopy()
    {
        LogCapture log;
        m_http.route("/back.torrent", HttpFixtureResponse::ok(m_torrent));
        const QPointer<DownloadTorrent> download = DownloadRepository::instance()->createDownload<DownloadTorrent>(
            "n|" + TorrentSeeder::digestOf(m_torrent) + "|" + m_http.url("/back.torrent").toString(), "GameBack");
        QVERIFY(download);
        QVERIFY(DownloadRepository::instance()->del(download));
        QElapsedTimer clock;
        clock.start();
        while (!log.contains("TRACE", "HTTP fetcher done") && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QVERIFY(log.contains("TRACE", "HTTP fetcher done"));
        QVERIFY(download);
        QVERIFY(!QFileInfo::exists(DownloadTorrent::getResumeFilename("GameBack")));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!download);
    }

    // The copy cannot be written: the download fails and chooses no installer.
    void failedCopyWrite()
    {
        const QByteArray other = TorrentSeeder::makeTorrent(m_dir.filePath("other"), "other",
                                                            {{"other.exe", "o"}});
        m_http.route("/other.torrent", HttpFixtureResponse::ok(other));
        const QString copy = DownloadTorrent::getDownloadDir("GameFull", true) + "/Download__GameFull.vlxp2p";
        QVERIFY(QFile::link("/dev/full", copy));
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            "n|" + TorrentSeeder::digestOf(other) + "|" + m_http.url("/other.torrent").toString(), "GameFull"));
        QSignalSpy failed(download.get(), &Download::downloadFailed);
        download->start();
        QTRY_VERIFY_WITH_TIMEOUT(download->isFailed(), 30000);
        QVERIFY(log.contains("ERROR", "Write failed to file " + copy));
        QCOMPARE(download->getDestFileName(), QString());
        QVERIFY(!download->isDownloading());
    }

    void badReference_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::newRow("two fields") << "name|DIGEST";
        QTest::newRow("one field") << "name";
        QTest::newRow("empty") << "";
    }
    void badReference()
    {
        QFETCH(QString, reference);
        LogCapture log;
        DownloadTorrent download(reference, "GameBad");
        QVERIFY(log.contains("ERROR", "Torrent reference parse error: " + reference));
        QCOMPARE(download.torrentId(), qint64(0));
        download.start();
        QTest::qWait(300);
        QVERIFY(!download.isStarted()); // stays in "tryStart"
        QVERIFY(!download.tryStart());
        QVERIFY(!download.tryPause());
        QVERIFY(!download.tryResume());
        QCOMPARE(download.getP2PRatio(), 0.0f);
    }

    // An entry that gave up fetching fails the download; the "try"
    // operations then reach nothing, and a tick reports 0, not NaN.
    void givenUpEntry()
    {
        m_http.route("/missing.torrent", HttpFixtureResponse::status(404));
        DownloadTorrent download("n|D|" + m_http.url("/missing.torrent").toString(), "GameMissing");
        QSignalSpy progress(&download, &Download::progress);
        download.start();
        QTRY_VERIFY_WITH_TIMEOUT(download.isFailed(), 20000);
        QCOMPARE(m_http.requests("/missing.torrent").size(), 3);
        QVERIFY(download.tryPause());
        QVERIFY(download.tryResume());
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), 30000);
        QCOMPARE(progress.last().at(0).toFloat(), 0.0f);
        QVERIFY(download.tryPause());
    }

    // The share of bytes from other peers rather than web seeds; after the
    // torrent is gone, the last share stays.
    void p2pRatio_data()
    {
        QTest::addColumn<quint64>("web");
        QTest::addColumn<quint64>("peers");
        QTest::addColumn<float>("expected");
        QTest::newRow("300 web, 100 peers") << quint64(300) << quint64(100) << 0.25f;
        QTest::newRow("nothing") << quint64(0) << quint64(0) << 0.0f;
        QTest::newRow("peers only") << quint64(0) << quint64(50) << 1.0f;
    }
    void p2pRatio()
    {
        QFETCH(quint64, web);
        QFETCH(quint64, peers);
        QFETCH(float, expected);
        const QString identifier = "GameRatio" + QString::number(++m_ratioRuns);
        const QByteArray torrent = TorrentSeeder::makeTorrent(m_dir.filePath(identifier), identifier,
                                                              {{"r.exe", identifier.toUtf8()}});
        DownloadTorrent::getDownloadDir(identifier, true);
        QVERIFY(writeFile(DownloadTorrent::getResumeFilename(identifier), torrent));
        DownloadTorrent download("n|" + TorrentSeeder::digestOf(torrent) + "|http://127.0.0.1:1/none", identifier);
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download.torrentId());
        QVERIFY(entry);
        // Paused, so no connection of the statistics pass overwrites these.
        entry->m_mapWebSeedBytes[TorrentEntry::PeerId{'w'}] = web;
        entry->m_mapPeerBytes[TorrentEntry::PeerId{'p'}] = peers;
        QCOMPARE(download.getP2PRatio(), expected);
        download.abort();
        QCOMPARE(download.torrentId(), qint64(0));
        QCOMPARE(download.getP2PRatio(), expected);
    }

    void folders()
    {
        QCOMPARE(DownloadTorrent::getDownloadDir("GameNone", false), QString());
        QCOMPARE(DownloadTorrent::getResumeFilename("GameNone"), QStringLiteral("/Download__GameNone.vlxp2p"));
        LogCapture log;
        DownloadTorrent::deleteFiles("GameNone");
        QVERIFY(addedToRemover(log).isEmpty());
        const QString made = DownloadTorrent::getDownloadDir("GameNone", true);
        QCOMPARE(made, Settings::instance()->getDownloadDirForGame("GameNone"));
        QVERIFY(QFileInfo(made).isDir());
    }

private:
    QString reference() const
    {
        // A fourth field is ignored.
        return "game|" + QString::fromLatin1(TorrentSeeder::digestOf(m_torrent)) + "|" + m_http.url("/game.torrent").toString()
            + "|extra";
    }

    QTemporaryDir m_dir;
    HttpFixtureServer m_http;
    TorrentSeeder m_seeder;
    TorrentSeeder::Files m_files;
    QByteArray m_torrent;
    int m_ratioRuns = 0;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(TestDownloadTorrent)

#include "tst_downloadtorrent.moc"
