#include "download/Download.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/logs/LogCapture.h"
#include "support/torrent/ManagerPasses.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/DownloadTorrent.h"
#include "torrent/TorrentEntry.h"
#include "torrent/TorrentManager.h"

#include <QtTest>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <algorithm>
#include <functional>
#include <memory>

using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::TorrentSeeder;

namespace {

// The session waits this long after a failed web seed, not 30 s, until the
// guard goes.
auto webSeedWait(int seconds)
{
    const auto setWait = [](int wait) {
        lt::settings_pack pack;
        pack.set_int(lt::settings_pack::urlseed_wait_retry, wait);
        TorrentManager::instance()->session().apply_settings(std::move(pack));
    };
    setWait(seconds);
    return qScopeGuard([setWait] { setWait(30); });
}

auto shortWebSeedWait()
{
    return webSeedWait(5);
}

// The page's download rate, as the user sets it (n × 128 bytes a second),
// until the guard goes.
auto pageDownloadRate(const QString &rate)
{
    Settings::instance()->setFEState("P2PDownloadRate", rate);
    return qScopeGuard([] { Settings::instance()->setFEState("P2PDownloadRate", "Maximum"); });
}

// A server's request limit as nginx's limit_req keeps it at two requests a
// second without burst: a request that arrives within 500 ms of the last one
// answered is refused with 503. Measured by arrival, so that requests sent
// together meet the limit however slowly the fixture answers them (a busy
// machine).
struct RequestLimit
{
    qint64 lastAnsweredAtMs = -1;
    int refused = 0;
};

TestSupport::HttpFixtureServer::Handler behindLimit(const QByteArray &content, std::shared_ptr<RequestLimit> limit)
{
    return [content, limit](const TestSupport::HttpFixtureRequest &request) {
        if (limit->lastAnsweredAtMs >= 0 && request.receivedAtMs - limit->lastAnsweredAtMs < 500) {
            ++limit->refused;
            return HttpFixtureResponse::status(503);
        }
        limit->lastAnsweredAtMs = request.receivedAtMs;
        return HttpFixtureResponse::ok(content).honourRanges();
    };
}

} // namespace

// Torrents whose only source is their web seed on the loopback fixture (no
// peer), with servers that fail, limit their requests or redirect. The
// torrent manager keeps the fixed ports 6881-6889: the program runs in a
// private network namespace (see main).
class TestWebSeeds : public QObject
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
    }

    // A web seed alone, no peer holding the game: its first answer for one
    // file is an error, every later one is right. The download finishes
    // with the server's bytes once the wait after a failed web seed is over
    // (the session's own, set to 5 s here), the error logged once with the
    // address and the answer. Also for a single file's torrent, of which the
    // session asks nothing more after one error, and for an error of the
    // target the web seed redirects to.
    void webSeedAloneAfterOneError_data()
    {
        QTest::addColumn<HttpFixtureResponse>("firstAnswer");
        QTest::addColumn<int>("fileCount");
        QTest::addColumn<bool>("redirected");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<int>("waitSeconds");
        const auto unavailable = HttpFixtureResponse::status(503).header("Retry-After", "5");
        QTest::newRow("503 with Retry-After") << unavailable << 2 << false << "503 Service Unavailable" << 5;
        QTest::newRow("500") << HttpFixtureResponse::status(500) << 2 << false << "500 Internal Server Error" << 5;
        QTest::newRow("closed unanswered") << HttpFixtureResponse().closeUnanswered() << 2 << false << QString() << 0;
        QTest::newRow("503, a single file") << unavailable << 1 << false << "503 Service Unavailable" << 5;
        QTest::newRow("503 from the redirection's target") << unavailable << 2 << true << "503 Service Unavailable" << 5;
    }
    void webSeedAloneAfterOneError()
    {
        QFETCH(HttpFixtureResponse, firstAnswer);
        QFETCH(int, fileCount);
        QFETCH(bool, redirected);
        QFETCH(QString, logged);
        QFETCH(int, waitSeconds);
        const auto restore = shortWebSeedWait();
        const WebSeedAlone alone = webSeedAlone(fileCount);
        const QString target = "/elsewhere" + alone.firstPath;
        if (redirected)
            m_http.route(alone.firstPath, HttpFixtureResponse::redirect(m_http.url(target).toEncoded()));
        const HttpFixtureResponse right = HttpFixtureResponse::ok(alone.files.at(0).second).honourRanges();
        const auto asked = answerInTurn(redirected ? target : alone.firstPath,
                                        [firstAnswer, right](int request) { return request == 1 ? firstAnswer : right; });
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download = startWebSeedAlone(alone);
        // Far within the stall limit, 10 minutes.
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded() || download->isFailed(), 120000);
        QVERIFY(download->isDownloaded());
        for (const auto &[path, content] : alone.files)
            QCOMPARE(TorrentSeeder::fileContent(alone.folder + path), content);
        // Asked again once the wait was over.
        QVERIFY(asked->size() >= 2);
        QVERIFY2(asked->at(1) - asked->at(0) >= waitSeconds * 1000 - 1000,
                 qPrintable(QStringLiteral("asked again after %1 ms").arg(asked->at(1) - asked->at(0))));
        if (!logged.isEmpty()) {
            const QString address = m_http.url(redirected ? "/" : "/alone/").toString();
            const QStringList told = log.messages().filter(address).filter(logged);
            QVERIFY2(told.size() == 1, qPrintable(told.join(QLatin1Char('\n'))));
        }
        download.reset();
        waitUntilSessionEmpty();
    }

    // A web seed alone behind a request limit (behindLimit: nginx's
    // limit_req at two requests a second): of the requests the session sends
    // together only the first is answered. A block that holds the end of one
    // file and the start of the next is asked as two requests, and the second
    // is refused each time; that piece is fetched here, one request at a
    // time, and the download finishes with the server's bytes. Also with the
    // page's rate limit, and on the demo's torrent (85 MB in 256 KiB pieces,
    // the first file ending 12,152 bytes into a block).
    void webSeedBehindRequestLimit_data()
    {
        QTest::addColumn<qint64>("firstSize");
        QTest::addColumn<qint64>("secondSize");
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<QString>("rate");
        const qint64 meetInBlock = 40 * 16384 + 12152;
        QTest::newRow("files meet inside a block") << meetInBlock << qint64(300 * 1024) << 64 * 1024 << "Maximum";
        QTest::newRow("with the page's rate limit") << meetInBlock << qint64(300 * 1024) << 64 * 1024 << "4096";
        QTest::newRow("the demo's torrent") << qint64(42463096) << qint64(42710008) << 256 * 1024 << "Maximum";
    }
    void webSeedBehindRequestLimit()
    {
        QFETCH(qint64, firstSize);
        QFETCH(qint64, secondSize);
        QFETCH(int, pieceSize);
        QFETCH(QString, rate);
        const auto restore = shortWebSeedWait();
        const auto unlimit = pageDownloadRate(rate);
        const QString name = QStringLiteral("limited%1").arg(++m_aloneRuns);
        const WebSeedAlone alone = webSeedTorrent(name,
                                                  {{"DemoGame.bin", TestSupport::PatternData::bytes(5, firstSize)},
                                                   {"DemoSetup.exe", TestSupport::PatternData::bytes(6, secondSize)}},
                                                  pieceSize);
        auto limit = std::make_shared<RequestLimit>();
        for (const auto &[path, content] : alone.files)
            m_http.route("/alone/" + name + "/" + path, behindLimit(content, limit));
        LogCapture log;
        std::unique_ptr<DownloadTorrent> download = startWebSeedAlone(alone);
        QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded() || download->isFailed(), 240000);
        QVERIFY(download->isDownloaded());
        for (const auto &[path, content] : alone.files)
            QVERIFY2(TorrentSeeder::fileContent(alone.folder + path) == content, qPrintable(path));
        // The limit was met, and the piece where the files meet came from here.
        QVERIFY(limit->refused > 0);
        QVERIFY(!log.messages().filter("fetched from the web seed").isEmpty());
        download.reset();
        waitUntilSessionEmpty();
    }

    // A web seed whose every answer is an error delivers nothing: the
    // download fails at the stall limit, told once, to be resumed, whether
    // or not the page's rate limit holds the failing connections open for a
    // while. The product's waits scaled together: the session's 30 s wait
    // and the 10 minute stall limit become 2 s and 40 s. Each error is
    // logged once.
    void webSeedThatKeepsFailing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("rate");
        QTest::newRow("404 for each file") << 404 << "Maximum";
        QTest::newRow("404 for each file, with the page's rate limit") << 404 << "8192";
        QTest::newRow("503 for each request, with the page's rate limit") << 503 << "8192";
    }
    void webSeedThatKeepsFailing()
    {
        QFETCH(int, status);
        QFETCH(QString, rate);
        const int waitSeconds = 2;
        const qint64 stallLimitMs = 20 * waitSeconds * 1000;
        const auto restore = webSeedWait(waitSeconds);
        const auto unlimit = pageDownloadRate(rate);
        DownloadTorrent::setStallLimit(stallLimitMs);
        const auto restoreStall = qScopeGuard([] { DownloadTorrent::setStallLimit(10 * 60 * 1000); });
        const WebSeedAlone alone = webSeedAlone(2);
        int asked = 0;
        for (const auto &[path, content] : alone.files)
            m_http.route("/alone/" + alone.name + "/" + path, [&asked, status](const TestSupport::HttpFixtureRequest &) {
                ++asked;
                return HttpFixtureResponse::status(status);
            });
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        std::unique_ptr<DownloadTorrent> download = startWebSeedAlone(alone);
        QSignalSpy finished(download.get(), &Download::downloadFinished);
        QSignalSpy told(download.get(), &Download::error);
        QTRY_VERIFY_WITH_TIMEOUT(download->isFailed(), int(stallLimitMs) + 30000);
        QVERIFY2(clock.elapsed() >= stallLimitMs, qPrintable(QString::number(clock.elapsed())));
        // Asked again; an answer the session read beside another error's is
        // not read, and none is logged twice.
        const QString answer = status == 404 ? "404 Not Found" : "503 Service Unavailable";
        const int logged = log.messages().filter(alone.webSeed).filter(answer).size();
        QVERIFY2(logged >= 2 && logged <= asked, qPrintable(QStringLiteral("%1 of %2").arg(logged).arg(asked)));
        QVERIFY(download->isResumable());
        // Told once.
        QVERIFY(TestSupport::managerPassesRun(log, 10));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(told.size(), 1);
        QCOMPARE(log.messages().filter("No peer and no progress").size(), 1);
        download.reset();
        waitUntilSessionEmpty();
    }

    // While one file of a web seed fails, the others keep coming at its
    // pace: the session goes on asking for them after its own wait, and a
    // web seed is put back only once none of its connections is at work.
    // The failing file is the one asked first (its priority raised as the
    // torrent joins the session). A 404 for it: the other file comes within
    // a few waits, where each put back had the session ask the failing file
    // first and lose its connection again. A redirection whose target
    // refuses once: the other file, slow in coming, is not cut (nothing of
    // it is asked after the refusal), and the download finishes.
    void webSeedKeepsServingItsOtherFiles_data()
    {
        QTest::addColumn<bool>("redirected");
        QTest::newRow("404 for the first file") << false;
        QTest::newRow("503 from the first file's redirection target") << true;
    }
    void webSeedKeepsServingItsOtherFiles()
    {
        QFETCH(bool, redirected);
        const auto restore = shortWebSeedWait();
        const WebSeedAlone alone = webSeedAlone(2);
        const auto &[otherPath, otherContent] = alone.files.at(1);
        const QString otherRoute = "/alone/" + alone.name + "/" + otherPath;
        const QString target = "/elsewhere" + alone.firstPath;
        if (redirected) {
            m_http.route(alone.firstPath, HttpFixtureResponse::redirect(m_http.url(target).toEncoded()));
            const HttpFixtureResponse right = HttpFixtureResponse::ok(alone.files.at(0).second).honourRanges();
            answerInTurn(target, [right](int request) {
                return request == 1 ? HttpFixtureResponse::status(503).delay(1000) : right;
            });
            // Some 11 s in coming: past the wait after the target's refusal.
            m_http.route(otherRoute, HttpFixtureResponse::ok(otherContent).honourRanges().pace(16 * 1024, 300));
        } else {
            m_http.route(alone.firstPath, HttpFixtureResponse::status(404));
        }
        // The torrent file comes late enough for the test to see its entry join the session.
        m_http.route("/" + alone.name + ".torrent", HttpFixtureResponse::ok(alone.torrent).delay(500));
        std::unique_ptr<DownloadTorrent> download = startWebSeedAlone(alone);
        QTRY_VERIFY_WITH_TIMEOUT(download->torrentId() > 0, 30000);
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
        connect(entry, &TorrentEntry::dataAvailable, entry,
                [entry] { entry->m_handle.file_priority(lt::file_index_t(0), lt::top_priority); });
        const QString otherFile = alone.folder + otherPath;
        QTRY_VERIFY_WITH_TIMEOUT(TorrentSeeder::fileContent(otherFile) == otherContent, 40000);
        if (redirected) {
            QTRY_VERIFY_WITH_TIMEOUT(download->isDownloaded(), 60000);
            // The session itself asks again what it had asked beside a
            // redirected file; after the target's refusal nothing is.
            const QList<TestSupport::HttpFixtureRequest> requests = m_http.requests();
            const auto refused = std::find_if(requests.cbegin(), requests.cend(),
                                              [&target](const auto &request) { return request.path() == target; });
            QVERIFY(refused != requests.cend());
            QVERIFY(std::none_of(refused, requests.cend(),
                                 [&otherRoute](const auto &request) { return request.path() == otherRoute; }));
        }
        download.reset();
        waitUntilSessionEmpty();
    }

    // A web seed's error that the session reported before the torrent left
    // it, and that the alert pass reads after: it is passed over, and the
    // client goes on. No timer fires between the error and the removal.
    void webSeedErrorOfALeftTorrent()
    {
        const auto restore = shortWebSeedWait();
        const WebSeedAlone alone = webSeedAlone(2);
        m_http.route(alone.firstPath, HttpFixtureResponse::status(503));
        std::unique_ptr<DownloadTorrent> download = startWebSeedAlone(alone);
        QTRY_VERIFY_WITH_TIMEOUT(download->torrentId() > 0, 30000);
        TorrentEntry *entry = TorrentManager::instance()->findEntry(download->torrentId());
        QTRY_VERIFY_WITH_TIMEOUT(entry->m_handle.is_valid(), 30000);
        // The fixture answers, the session reads the answer and queues its
        // notice; the manager's passes wait.
        QDeadlineTimer limit(30000);
        while (m_http.requests(alone.firstPath).isEmpty() && !limit.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
            QThread::msleep(10);
        }
        QVERIFY(!m_http.requests(alone.firstPath).isEmpty());
        for (int i = 0; i < 50; ++i) {
            QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
            QThread::msleep(10);
        }
        LogCapture log;
        download.reset();
        QThread::msleep(300);
        waitUntilSessionEmpty();
        QVERIFY(TestSupport::managerPassesRun(log, 3));
        QVERIFY(!log.messages().filter("libtorrent Alert (Type: " + QString::number(lt::url_seed_alert::alert_type)).isEmpty());
    }

private:
    // A torrent of one or two files whose only source is its web seed on the
    // fixture; the second file is always served right.
    struct WebSeedAlone
    {
        QString name;
        TorrentSeeder::Files files;
        QString webSeed;
        QByteArray torrent;
        QString folder; // where the download puts the files
        // Where the web seed asks for the first file: a torrent of one file
        // has its address end in the torrent's name.
        QString firstPath;
    };
    WebSeedAlone webSeedAlone(int fileCount)
    {
        const QString name = QStringLiteral("alone%1").arg(++m_aloneRuns);
        const TorrentSeeder::Files files{{name + ".exe", TestSupport::PatternData::bytes(7, 1 << 20)},
                                         {"data/" + name + ".bin", TestSupport::PatternData::bytes(8, 600 * 1024)}};
        WebSeedAlone alone = webSeedTorrent(name, files.mid(0, fileCount), 64 * 1024);
        if (fileCount > 1)
            m_http.route("/alone/" + alone.name + "/" + alone.files.at(1).first,
                         HttpFixtureResponse::ok(alone.files.at(1).second).honourRanges());
        return alone;
    }
    // The torrent of the files with the fixture's "/alone/" as its web seed;
    // the files are not routed.
    WebSeedAlone webSeedTorrent(const QString &name, const TorrentSeeder::Files &files, int pieceSize)
    {
        WebSeedAlone alone;
        alone.name = name;
        alone.files = files;
        alone.webSeed = m_http.url("/alone/").toString();
        alone.torrent = TorrentSeeder::makeTorrent(m_dir.filePath(alone.name), alone.name, alone.files,
                                                   alone.webSeed, pieceSize);
        alone.folder = Settings::instance()->getDownloadDirForGame("Game" + alone.name) + "/" + alone.name + "/";
        alone.firstPath = "/alone/" + alone.name + (files.size() > 1 ? "/" + alone.files.at(0).first : QString());
        m_http.route("/" + alone.name + ".torrent", HttpFixtureResponse::ok(alone.torrent));
        return alone;
    }
    // The path's requests are answered by number (from 1); answers the
    // milliseconds at which each came.
    std::shared_ptr<QList<qint64>> answerInTurn(const QString &path, std::function<HttpFixtureResponse(int)> answer)
    {
        auto asked = std::make_shared<QList<qint64>>();
        auto clock = std::make_shared<QElapsedTimer>();
        clock->start();
        m_http.route(path, [asked, clock, answer](const TestSupport::HttpFixtureRequest &) {
            asked->append(clock->elapsed());
            return answer(asked->size());
        });
        return asked;
    }
    std::unique_ptr<DownloadTorrent> startWebSeedAlone(const WebSeedAlone &alone)
    {
        std::unique_ptr<DownloadTorrent> download(new DownloadTorrent(
            alone.name + "|" + TorrentSeeder::digestOf(alone.torrent) + "|"
                + m_http.url("/" + alone.name + ".torrent").toString(),
            "Game" + alone.name));
        download->start();
        return download;
    }

    // The next download of the same torrent must not find it still there.
    void waitUntilSessionEmpty()
    {
        QTRY_VERIFY_WITH_TIMEOUT(TorrentManager::instance()->session().get_torrents().empty(), 30000);
    }

    QTemporaryDir m_dir;
    HttpFixtureServer m_http;
    int m_aloneRuns = 0;
};

VLX_PRIVATE_NETWORK_TEST_MAIN(TestWebSeeds)

#include "tst_webseeds.moc"
