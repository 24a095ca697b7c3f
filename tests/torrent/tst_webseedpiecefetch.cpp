#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/WebSeedPieceFetch.h"

#include <QtTest>

#include <libtorrent/torrent_info.hpp>

#include <functional>
#include <memory>

using TestSupport::HttpFixtureRequest;
using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
using TestSupport::TorrentSeeder;

using Answer = std::function<HttpFixtureResponse(int request, const QByteArray &content)>;
Q_DECLARE_METATYPE(Answer)

namespace {

// Piece 1 of the torrent holds the end of a.bin and the start of b.bin.
constexpr int kPieceSize = 16 * 1024;
const QByteArray firstContent = TestSupport::PatternData::bytes(1, 20000);
const QByteArray secondContent = TestSupport::PatternData::bytes(2, 30000);

HttpFixtureResponse right(const QByteArray &content)
{
    return HttpFixtureResponse::ok(content).honourRanges();
}

} // namespace

// One piece from a web seed on the loopback fixture, slice by slice: b.bin's
// answers are scripted by request number, a.bin is always served right.
class TestWebSeedPieceFetch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(m_http.listen());
        const QByteArray torrent = TorrentSeeder::makeTorrent(
            m_dir.path(), "game", {{"a.bin", firstContent}, {"b.bin", secondContent}}, m_http.url("/ws/").toString(),
            kPieceSize);
        m_torrent = std::make_shared<lt::torrent_info>(lt::span<const char>(torrent.constData(), torrent.size()),
                                                       lt::from_span);
        m_http.route("/ws/game/a.bin", right(firstContent));
    }

    // The piece comes whole, each slice of it asked alone. A refused slice
    // is asked again after the server's Retry-After or a pause; a cut one
    // from its first missing byte. An answer that is not the range asked
    // for, or longer, bytes other than the torrent's, a refusal that
    // repeats, and a server slower than the lowest rate end the fetch.
    void fetch_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("failure"); // empty: the piece comes
        QTest::addColumn<int>("requests");    // of b.bin
        QTest::addColumn<int>("pauseMs");     // at least, between the first two
        QTest::addColumn<QString>("rangeOfSecond");
        const auto answered = [](int, const QByteArray &content) { return right(content); };
        QTest::newRow("answered") << Answer(answered) << QString() << 1 << 0 << QString();
        QTest::newRow("503 with Retry-After, then right")
            << Answer([](int request, const QByteArray &content) {
                   return request == 1 ? HttpFixtureResponse::status(503).header("Retry-After", "2") : right(content);
               })
            << QString() << 2 << 1900 << "bytes=0-12767";
        QTest::newRow("503 with a Retry-After past the longest pause, then right")
            << Answer([](int request, const QByteArray &content) {
                   return request == 1 ? HttpFixtureResponse::status(503).header("Retry-After", "99999999999999999")
                                       : right(content);
               })
            << QString() << 2 << 0 << "bytes=0-12767";
        QTest::newRow("429 twice, then right")
            << Answer([](int request, const QByteArray &content) {
                   return request <= 2 ? HttpFixtureResponse::status(429) : right(content);
               })
            << QString() << 3 << 90 << "bytes=0-12767";
        QTest::newRow("cut, then the rest")
            << Answer([](int request, const QByteArray &content) {
                   return request == 1 ? right(content).closeAfter(1000) : right(content);
               })
            << QString() << 2 << 90 << "bytes=1000-12767";
        QTest::newRow("refused every time")
            << Answer([](int, const QByteArray &) { return HttpFixtureResponse::status(503); }) << "503" << 4 << 0
            << QString();
        QTest::newRow("404") << Answer([](int, const QByteArray &) { return HttpFixtureResponse::status(404); })
                             << "404" << 1 << 0 << QString();
        QTest::newRow("a redirection without a target")
            << Answer([](int, const QByteArray &) { return HttpFixtureResponse::status(302, "not the file"); })
            << "302" << 1 << 0 << QString();
        QTest::newRow("the whole file for a range")
            << Answer([](int, const QByteArray &content) { return HttpFixtureResponse::ok(content); })
            << "not the range" << 1 << 0 << QString();
        QTest::newRow("longer than asked")
            << Answer([](int, const QByteArray &content) {
                   return HttpFixtureResponse::status(206, content.left(12768) + "more")
                       .header("Content-Range", "bytes 0-12767/30000");
               })
            << "more bytes" << 1 << 0 << QString();
        QTest::newRow("other bytes")
            << Answer([](int, const QByteArray &content) {
                   QByteArray changed = content;
                   changed[5] = char(changed[5] ^ 0x55);
                   return right(changed);
               })
            << "do not match" << 1 << 0 << QString();
        QTest::newRow("slower than the lowest rate")
            << Answer([](int, const QByteArray &content) { return right(content).pace(20, 100); }) << "slower" << 1
            << 0 << QString();
    }
    void fetch()
    {
        QFETCH(Answer, answer);
        QFETCH(QString, failure);
        QFETCH(int, requests);
        QFETCH(int, pauseMs);
        QFETCH(QString, rangeOfSecond);
        QList<QPair<qint64, QByteArray>> asked;
        QElapsedTimer clock;
        clock.start();
        m_http.route("/ws/game/b.bin", [&](const HttpFixtureRequest &request) {
            asked.append({clock.elapsed(), request.header("Range")});
            return answer(asked.size(), secondContent);
        });
        WebSeedPieceFetch::Limits limits;
        limits.firstPauseMs = 100;
        limits.longestPauseMs = 2500;
        limits.rateWindowMs = 1000;
        WebSeedPieceFetch fetch(m_torrent, lt::piece_index_t(1), m_http.url("/ws/"), "test-agent", 0, limits);
        QSignalSpy done(&fetch, &WebSeedPieceFetch::done);
        QSignalSpy failed(&fetch, &WebSeedPieceFetch::failed);
        fetch.start();
        QTRY_VERIFY_WITH_TIMEOUT(done.size() + failed.size() > 0, 30000);
        if (failure.isEmpty()) {
            QCOMPARE(failed.size(), 0);
            QCOMPARE(done.first().first().toByteArray(), firstContent.mid(kPieceSize) + secondContent.left(12768));
        } else {
            QCOMPARE(done.size(), 0);
            QVERIFY2(failed.first().first().toString().contains(failure), qPrintable(failed.first().first().toString()));
        }
        QCOMPARE(asked.size(), requests);
        QCOMPARE(asked.first().second, QByteArray("bytes=0-12767"));
        if (requests > 1) {
            QVERIFY2(asked.at(1).first - asked.at(0).first >= pauseMs,
                     qPrintable(QString::number(asked.at(1).first - asked.at(0).first)));
            if (!rangeOfSecond.isEmpty())
                QCOMPARE(asked.at(1).second, rangeOfSecond.toLatin1());
        }
        // Nothing more is asked once the fetch has ended.
        QTest::qWait(300);
        QCOMPARE(asked.size(), requests);
    }

    // The user's download rate holds for the fetch too: 16 KiB at 8 KiB a
    // second take two seconds, where the loopback server sends them at once.
    void keepsTheUsersRate()
    {
        m_http.route("/ws/game/b.bin", right(secondContent));
        WebSeedPieceFetch fetch(m_torrent, lt::piece_index_t(1), m_http.url("/ws/"), "test-agent", 8 * 1024, {});
        QSignalSpy done(&fetch, &WebSeedPieceFetch::done);
        QElapsedTimer clock;
        clock.start();
        fetch.start();
        QTRY_VERIFY_WITH_TIMEOUT(done.size() == 1, 30000);
        QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
    }

    // The address of a file as the session forms it: the web seed's folder,
    // the torrent's name and the path, each byte but a few escaped.
    void fileAddress()
    {
        const QByteArray torrent = TorrentSeeder::makeTorrent(
            m_dir.filePath("named"), "Demo Game", {{"a b/c;d+é(1).bin", "x"}, {"e", "y"}}, QString(), kPieceSize);
        const lt::torrent_info info(lt::span<const char>(torrent.constData(), torrent.size()), lt::from_span);
        QCOMPARE(WebSeedPieceFetch::fileAddress(QUrl("http://h/seed"), info.files(), lt::file_index_t(0)).toEncoded(),
                 QByteArray("http://h/seed/Demo%20Game/a%20b/c%3Bd%2B%C3%A9(1).bin"));
    }

private:
    QTemporaryDir m_dir;
    HttpFixtureServer m_http;
    std::shared_ptr<const lt::torrent_info> m_torrent;
};

QTEST_MAIN(TestWebSeedPieceFetch)

#include "tst_webseedpiecefetch.moc"
