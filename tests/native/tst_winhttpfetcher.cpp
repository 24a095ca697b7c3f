#include "MyException.h"
#include "WinHTTPFetcher.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/http/TestCertificates.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;

namespace {

const QString kPath = QStringLiteral("/vlx/rollback.txt");

// What a fetch ended with: the body or file, or the text it threw.
struct Outcome
{
    bool thrown = false;
    std::string text;
    QList<float> fractions;
};

} // namespace

// The fetcher keeps port 80: it and the server run in a network namespace of
// this test's own.
class WinHTTPFetcherTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A skip here skips every test of the class. Entering comes before listen(), since a
        // socket belongs to the namespace it was created in.
        if (!TestSupport::PrivateNetwork::enter())
            QSKIP("a private network namespace needs root");
        // fetch() keeps this thread busy until the transfer has ended, so the server answers from
        // a thread of its own.
        QVERIFY(m_server.listen(HttpFixtureServer::Thread::Own, 80));
        QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorText()));
        m_certificates.trustCaByDefault();
    }
    void init() { m_server.clearRequests(); }

    void memoryMode_data()
    {
        QTest::addColumn<QList<HttpFixtureResponse>>("answers");
        QTest::addColumn<bool>("thrown");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("requests");
        const QByteArray body32 = "0123456789abcdef0123456789ABCDEF";
        QTest::newRow("32 bytes") << QList{HttpFixtureResponse::ok(body32)} << false << body32 << 1;
        QTest::newRow("200 bytes") << QList{HttpFixtureResponse::ok(QByteArray(200, 'x'))} << false
                                   << QByteArray(200, 'x') << 1;
        // 200 bytes is the most that memory mode accepts; one more throws, here with an empty
        // message.
        QTest::newRow("201 bytes") << QList{HttpFixtureResponse::ok(QByteArray(201, 'x'))} << true << QByteArray() << 1;
        QTest::newRow("empty") << QList{HttpFixtureResponse::ok(QByteArray())} << false << QByteArray() << 1;
        QTest::newRow("404, no second try") << QList{HttpFixtureResponse::status(404)} << true
                                            << QByteArray("127.0.0.1") << 1;
        QTest::newRow("416") << QList{HttpFixtureResponse::status(416)} << false << QByteArray() << 1;
        QTest::newRow("no length") << QList{HttpFixtureResponse::ok(body32).chunked(8)} << true
                                   << QByteArray("12150") << 1;
        QTest::newRow("cut short") << QList{HttpFixtureResponse::ok(body32).closeAfter(10)} << true
                                   << QByteArray() << 1;
        QTest::newRow("redirect") << QList{HttpFixtureResponse::redirect("/moved"), HttpFixtureResponse::ok(body32)}
                                  << false << body32 << 2;
        QTest::newRow("redirect to https") << QList{HttpFixtureResponse::redirect("https://127.0.0.1/moved")} << true
                                           << QByteArray("127.0.0.1") << 1;
        // The path redirects to itself: the first request and ten followed redirects make 11
        // before the fetcher gives up.
        QTest::newRow("redirect loop") << QList{HttpFixtureResponse::redirect(kPath.toUtf8())} << true
                                       << QByteArray("127.0.0.1") << 11;
    }
    void memoryMode()
    {
        QFETCH(QList<HttpFixtureResponse>, answers);
        QFETCH(bool, thrown);
        QFETCH(QByteArray, text);
        QFETCH(int, requests);
        m_server.route(kPath, answers.first());
        if (answers.size() > 1)
            m_server.route(QStringLiteral("/moved"), answers.at(1));
        const Outcome outcome = fetch(std::string());
        QCOMPARE(outcome.thrown, thrown);
        QCOMPARE(QByteArray::fromStdString(outcome.text), text);
        QCOMPARE(m_server.requests().size(), requests);
        const auto request = m_server.requests().first();
        QCOMPARE(request.header("User-Agent"), QByteArray("VLX_Switcher"));
        QCOMPARE(request.header("Accept"), QByteArray("*/*"));
        QCOMPARE(request.header("Host"), QByteArray("127.0.0.1"));
    }

    // Over TLS the certificate decides, redirects stay on https, and a
    // deadline ends the whole fetch, however steadily the server trickles.
    void secureAndDeadline_data()
    {
        QTest::addColumn<QString>("identity"); // "trusted", "self-signed"; empty: the plain server
        QTest::addColumn<HttpFixtureResponse>("answer");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<bool>("thrown");
        const QByteArray body = "0123456789abcdef";
        const int none = WinHTTPFetcher::kNoDeadline;
        QTest::newRow("trusted") << "trusted" << HttpFixtureResponse::ok(body) << none << false;
        QTest::newRow("self-signed") << "self-signed" << HttpFixtureResponse::ok(body) << none << true;
        QTest::newRow("redirect to https") << "trusted" << HttpFixtureResponse::redirect("https://127.0.0.1/moved")
                                           << none << false;
        QTest::newRow("redirect to plain http") << "trusted"
                                                << HttpFixtureResponse::redirect("http://127.0.0.1/moved") << none << true;
        QTest::newRow("within the deadline") << "trusted" << HttpFixtureResponse::ok(body) << 20000 << false;
        // One head byte goes out every 300 ms, so about five leave within 1500 ms. A limit that
        // started again with each byte would not strike here.
        QTest::newRow("head trickled past the deadline")
            << "trusted" << HttpFixtureResponse::ok(body).paceHead(1, 300) << 1500 << true;
        QTest::newRow("body trickled past the deadline, in the clear")
            << "" << HttpFixtureResponse::ok(body).pace(1, 300) << 1500 << true;
    }
    void secureAndDeadline()
    {
        QFETCH(QString, identity);
        QFETCH(HttpFixtureResponse, answer);
        QFETCH(int, deadlineMs);
        QFETCH(bool, thrown);
        const bool secure = !identity.isEmpty();
        // Made anew for each row, so its log starts empty and port 443 is free again when the row
        // ends.
        HttpFixtureServer secureServer;
        HttpFixtureServer &server = secure ? secureServer : m_server;
        server.route(kPath, answer);
        server.route(QStringLiteral("/moved"), HttpFixtureResponse::ok("0123456789abcdef"));
        if (secure) {
            secureServer.setTlsIdentity(identity == QLatin1String("trusted") ? m_certificates.leaf()
                                                                            : m_certificates.selfSigned());
            QVERIFY(secureServer.listen(HttpFixtureServer::Thread::Own, 443));
        }

        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = fetch(std::string(), secure, deadlineMs);
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(outcome.thrown, thrown);
        if (!thrown)
            QCOMPARE(QByteArray::fromStdString(outcome.text), QByteArray("0123456789abcdef"));
        // A refused certificate is told apart from other failures, with its reasons.
        const std::string refused = std::to_string(WinHTTPFetcher::kCertificateRefused) + ": ";
        // Compares two truth values, so it checks both ways: the self-signed row must carry the
        // refusal prefix, and no other row, failed or not, may carry it.
        QVERIFY2((outcome.text.compare(0, refused.size(), refused) == 0) == (identity == QLatin1String("self-signed")),
                 outcome.text.c_str());
        // Nothing ever goes to the plain server from a secure fetch.
        if (secure)
            QCOMPARE(m_server.requests().size(), 0);
        // Ending no earlier than the deadline tells it apart from a failure of another kind, and
        // 15 seconds leaves room for a slow machine. Left alone, the 16 trickled body bytes would
        // take about 4.8 seconds.
        if (deadlineMs != WinHTTPFetcher::kNoDeadline && thrown)
            QVERIFY2(elapsed >= deadlineMs && elapsed < 15000, qPrintable(QString::number(elapsed)));
    }

    void fileMode_data()
    {
        QTest::addColumn<QList<HttpFixtureResponse>>("answers");
        // Bytes already in the target before the fetch; 0 means that no target file exists.
        QTest::addColumn<int>("held");
        QTest::addColumn<bool>("thrown");
        // The Range header of each request in turn, empty where none was sent.
        QTest::addColumn<QList<QByteArray>>("ranges");
        const auto file = HttpFixtureResponse::pattern(100000).honourRanges();
        QTest::newRow("whole") << QList{file} << 0 << false << QList<QByteArray>{""};
        // Ten held bytes end at offset 9, and the request starts there, not at 10.
        QTest::newRow("resumed, the last held byte again") << QList{file} << 10 << false
                                                           << QList<QByteArray>{"bytes=9-"};
        // The server sends all 100000 bytes despite the range. Appending them to the held ones
        // would leave a file that is too long, so the content check fails unless the fetcher
        // starts the file over.
        QTest::newRow("range ignored: the file again")
            << QList{HttpFixtureResponse::pattern(100000)} << 10 << false << QList<QByteArray>{"bytes=9-"};
        // After a failed ranged request the second one asks for the whole file. File mode makes
        // this second try, whereas a 404 in memory mode ends after one request.
        QTest::newRow("500, then afresh") << QList{HttpFixtureResponse::status(500), file} << 10 << false
                                          << QList<QByteArray>{"bytes=9-", ""};
        QTest::newRow("500 twice") << QList{HttpFixtureResponse::status(500)} << 10 << true
                                   << QList<QByteArray>{"bytes=9-", ""};
        // 40000 bytes arrive before the connection closes, the last at offset 39999, where the
        // second request takes up.
        QTest::newRow("cut short, then resumed")
            << QList{HttpFixtureResponse::pattern(100000).closeAfter(40000), file} << 0 << false
            << QList<QByteArray>{"", "bytes=39999-"};
    }
    void fileMode()
    {
        QFETCH(QList<HttpFixtureResponse>, answers);
        QFETCH(int, held);
        QFETCH(bool, thrown);
        QFETCH(QList<QByteArray>, ranges);
        m_server.routeSequence(kPath, answers);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("target.bin"));
        if (held > 0) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The held bytes come from the same pattern the server sends, so a correct resume
            // gives a seamless file. The file closes at the end of this block, before the fetch
            // looks at it.
            file.write(TestSupport::PatternData::bytes(0, held));
        }
        const Outcome outcome = fetch(target.toStdString());
        QCOMPARE(outcome.thrown, thrown);
        QList<QByteArray> sent;
        for (const auto &request : m_server.requests())
            sent.append(request.header("Range"));
        QCOMPARE(sent, ranges);
        if (thrown)
            return;
        QVERIFY(TestSupport::PatternData::fileMatches(target, 100000));
        QVERIFY(!outcome.fractions.isEmpty());
        QCOMPARE(outcome.fractions.last(), 1.0f);
        // Progress may not fall back, not even when a second request follows or the file is sent
        // again.
        QVERIFY(std::is_sorted(outcome.fractions.begin(), outcome.fractions.end()));
    }

private:
    // Runs one fetch to its end and folds success and MyException into one Outcome. In memory mode
    // the constructor does all the work; in file mode iterate() is called until it returns true.
    // The callback holds outcome by reference, which works because outcome is declared before the
    // fetcher and outlives it.
    Outcome fetch(const std::string &target, bool secure = false, int deadlineMs = WinHTTPFetcher::kNoDeadline)
    {
        Outcome outcome;
        try {
            WinHTTPFetcher fetcher("127.0.0.1", kPath.toStdString(), target,
                                   [&outcome](std::uint64_t, float fraction, float size) {
                                       if (size == 1.0f)
                                           outcome.fractions.append(fraction);
                                   },
                                   secure, deadlineMs);
            // The test for an empty target comes first, so iterate() is never called in memory
            // mode. The step limit turns a fetch that never finishes into a failed content check
            // instead of a hang.
            for (int step = 0; !target.empty() && !fetcher.iterate() && step < 100000; ++step) {
            }
            outcome.text = fetcher.data;
        } catch (const MyException &exception) {
            outcome.thrown = true;
            outcome.text = exception.message;
        }
        return outcome;
    }

    HttpFixtureServer m_server;
    TestSupport::TestCertificates m_certificates;
};

QTEST_GUILESS_MAIN(WinHTTPFetcherTest)
#include "tst_winhttpfetcher.moc"
