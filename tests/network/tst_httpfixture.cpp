/*
 * Exercises an HTTP fixture server by sending it real requests from two independent clients, Qt's
 * access manager and the curl program, and comparing what each one received with fixed
 * expectations. Most tests set up their own server with routes, let it listen, run a client and
 * then check both the client's result and the server's request log. The two client helpers put
 * their findings into a common record, so a test can apply the same checks to both. Waiting is
 * mostly done in an event loop, because the server usually lives on the test's own thread and
 * could not answer while that thread was blocked. A large pattern file and a set of certificates
 * are made once, before the first test, and shared by the tests that need them.
 */
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/TestCertificates.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QProcess>
#include <QSslError>
#include <QTemporaryDir>
#include <QtTest>
#include <QTcpSocket>

#include <memory>

using namespace TestSupport;

namespace {

// What a client saw of one GET.
struct Outcome
{
    bool transferred = false; // the transfer ended without a client-side error
    // Stays 0 when no HTTP answer arrived, for example after a failed TLS handshake.
    int status = 0;
    QByteArray body;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    qint64 elapsedMs = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Filled by the access manager only; curl reports a certificate problem through curlExit
    // instead.
    QList<QSslError::SslError> sslErrors;
    int curlExit = 0;
};

// Takes the manager by reference so that a test can make several calls on one manager and keep its
// cookies, credentials and open connections between them.
Outcome getWithQnam(QNetworkAccessManager &manager, QNetworkRequest request)
{
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = manager.get(request);
    // The errors are only noted down. Nothing calls ignoreSslErrors(), so a bad certificate still
    // ends the transfer.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [&outcome](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            outcome.sslErrors.append(error.error());
    });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // wait() runs an event loop, in which a server on this thread can answer. A reply that has
    // already finished would not signal again, so the wait is skipped for it.
    if (!reply->isFinished())
        finished.wait(20000);
    outcome.elapsedMs = clock.elapsed();
    outcome.error = reply->error();
    // The access manager also reports HTTP statuses such as 404 or 503 as errors, so this is false
    // for them even though a full answer came. Tests of such answers look at status instead.
    outcome.transferred = reply->error() == QNetworkReply::NoError;
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.body = reply->readAll();
    // Names are lowered so that lookups need not know how the server spelled them. If a name came
    // up twice, the later value would replace the earlier one.
    for (const auto &pair : reply->rawHeaderPairs())
        outcome.headers.insert(pair.first.toLower(), pair.second);
    reply->deleteLater();
    return outcome;
}

// Uses a manager of its own for each call, so no cookie, credential or connection carries over
// from an earlier one.
Outcome getWithQnam(const QUrl &url, const QByteArray &range = QByteArray())
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Setting this header by hand keeps the manager from asking for compressed data and unpacking
    // it unseen, so the body can be compared byte for byte.
    request.setRawHeader("Accept-Encoding", "identity");
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    return getWithQnam(manager, request);
}

// curl as the independent client. The caller's event loop keeps running while
// it waits, so a server on the caller's thread can answer.
Outcome getWithCurl(const QUrl &url, const QStringList &options = QStringList())
{
    // The directory and both files vanish when this function returns, so everything has to be read
    // into the outcome before that.
    QTemporaryDir dir;
    const QString bodyFile = dir.filePath(QStringLiteral("body"));
    const QString headerFile = dir.filePath(QStringLiteral("headers"));
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    // The body and headers go to files, which leaves standard output to the status code alone.
    // Proxies are switched off for all hosts so that a setting in the environment cannot divert
    // the request. The caller's options come after the fixed ones, with the URL last.
    curl.start(QStringLiteral("curl"),
               QStringList{QStringLiteral("-sS"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                           QStringLiteral("-o"), bodyFile, QStringLiteral("-D"), headerFile,
                           QStringLiteral("-w"), QStringLiteral("%{http_code}")}
                   + options + QStringList{url.toString()});
    QSignalSpy finished(&curl, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    // A curl that could not be started never sends finished; the state check avoids waiting the
    // full twenty seconds for it.
    if (curl.state() != QProcess::NotRunning)
        finished.wait(20000);
    Outcome outcome;
    outcome.elapsedMs = clock.elapsed();
    outcome.curlExit = curl.exitCode();
    // Without --fail among its options curl exits with 0 for a 404 too, so here, unlike with the
    // access manager, an HTTP error status still counts as transferred.
    outcome.transferred = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    // curl prints 000 when it got no answer, which becomes 0, the same value the access manager's
    // path gives.
    outcome.status = curl.readAllStandardOutput().toInt();
    QFile body(bodyFile);
    // If curl left no body file, the body simply stays empty.
    if (body.open(QIODevice::ReadOnly))
        outcome.body = body.readAll();
    QFile headers(headerFile);
    if (headers.open(QIODevice::ReadOnly)) {
        // With -L every hop's headers are dumped; the last block is the answer.
        for (const QByteArray &line : headers.readAll().split('\n')) {
            // Only the first colon divides name from value, so a value such as a URL keeps its own
            // colons. Blank lines have no colon and are passed over, and trimming removes the
            // carriage return left by splitting at the newline.
            const int colon = line.indexOf(':');
            if (line.startsWith("HTTP/"))
                outcome.headers.clear();
            else if (colon > 0)
                outcome.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
    }
    return outcome;
}

// The access manager now and then resends a request on a fresh connection
// when it drops one of its own; the hops themselves are what matters.
QStringList withoutRepeats(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths) {
        // Only neighbours are merged: /a/one, /a/one, /a/two becomes /a/one, /a/two, while the
        // loop /loop/x, /loop/y, /loop/x keeps its full length.
        if (out.isEmpty() || out.constLast() != path)
            out.append(path);
    }
    return out;
}

} // namespace

// Qt Test runs initTestCase() first and then each test slot, once for every row that the slot of
// the same name ending in _data has set up. A column fetched in a test must match the name and
// type given to addColumn there.
class TestHttpFixture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void ifRange_data();
    void ifRange();
    void redirects_data();
    void redirects();
    void basicAuth_data();
    void basicAuth();
    void timing_data();
    void timing();
    void stallAndClose_data();
    void stallAndClose();
    void cookiesReturn();
    void keepAliveAndLog();
    void pipelinedRequestsArriveTogether();
    void tls_data();
    void tls();
    void ownThreadServesBlockingClient();
    void listensOnAddressAndPort();

private:
    QTemporaryDir m_dir;
    // Path of the pattern file inside m_dir; it is empty until initTestCase() has run.
    QString m_largeFile;
    TestCertificates m_certificates;
};

namespace {
// Comes to 3145745 bytes. The odd 17 keeps the size from being a multiple of any power-of-two
// buffer, so the last piece is a short one. The "file range" row spells the number out in its
// Content-Range and has to change along with it.
constexpr qint64 largeSize = 3 * 1024 * 1024 + 17;
}

// If a check fails here, Qt Test skips the test functions, which could not work without the file
// and the certificates.
void TestHttpFixture::initTestCase()
{
    // Lets QSignalSpy record the second argument of QProcess::finished, on which getWithCurl()
    // waits.
    qRegisterMetaType<QProcess::ExitStatus>();
    QVERIFY(m_dir.isValid());
    m_largeFile = m_dir.filePath(QStringLiteral("large.bin"));
    QVERIFY(PatternData::writeFile(m_largeFile, largeSize));
    QVERIFY2(m_certificates.create(), qPrintable(m_certificates.errorText()));
    // The access managers in tls() are given no CA of their own and depend on this call. curl is a
    // separate process and gets the CA file on its command line.
    m_certificates.trustCaByDefault();
}

// Each row pairs a response with the Range to send, if any, and with the status, body and one
// telling header that both clients must see. An empty range means that no Range header is sent.
void TestHttpFixture::answers_data()
{
    QTest::addColumn<HttpFixtureResponse>("response");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<QByteArray>("headerValue");

    const QByteArray digits = "0123456789";
    const QByteArray big = PatternData::bytes(0, 40000);
    QTest::newRow("plain") << HttpFixtureResponse::ok(digits, "text/plain") << QByteArray() << 200
                           << digits << QByteArray("content-type") << QByteArray("text/plain");
    QTest::newRow("range honoured") << HttpFixtureResponse::ok(digits).honourRanges()
                                    << QByteArray("bytes=3-5") << 206 << QByteArray("345")
                                    << QByteArray("content-range") << QByteArray("bytes 3-5/10");
    // An open range runs to the last byte: from offset 7 of ten bytes that is 7 to 9, three bytes.
    QTest::newRow("range to the end") << HttpFixtureResponse::ok(digits).honourRanges()
                                      << QByteArray("bytes=7-") << 206 << QByteArray("789")
                                      << QByteArray("content-range") << QByteArray("bytes 7-9/10");
    // A suffix range counts from the end: the last two of ten bytes are those at offsets 8 and 9.
    QTest::newRow("range suffix") << HttpFixtureResponse::ok(digits).honourRanges()
                                  << QByteArray("bytes=-2") << 206 << QByteArray("89")
                                  << QByteArray("content-range") << QByteArray("bytes 8-9/10");
    // The last valid offset is 9, so a range starting at 10 cannot be met. The answer has no body
    // but still tells the total size.
    QTest::newRow("range beyond the end") << HttpFixtureResponse::ok(digits).honourRanges()
                                          << QByteArray("bytes=10-") << 416 << QByteArray()
                                          << QByteArray("content-range") << QByteArray("bytes */10");
    // A server may ignore Range. The client can tell from the 200 and the full length of 10 that
    // it got the whole body and not the part it asked for.
    QTest::newRow("range ignored") << HttpFixtureResponse::ok(digits) << QByteArray("bytes=3-5") << 200
                                   << digits << QByteArray("content-length") << QByteArray("10");
    QTest::newRow("chunked") << HttpFixtureResponse::ok(big).chunked(1000) << QByteArray() << 200 << big
                             << QByteArray("transfer-encoding") << QByteArray("chunked");
    // With neither a length nor chunks, only the closing of the connection marks the end of the
    // body, hence the expected "close".
    QTest::newRow("no content length") << HttpFixtureResponse::ok(big).withoutContentLength()
                                       << QByteArray() << 200 << big << QByteArray("connection")
                                       << QByteArray("close");
    QTest::newRow("status and header") << HttpFixtureResponse::status(503, "busy").header("Retry-After", "7")
                                       << QByteArray() << 503 << QByteArray("busy")
                                       << QByteArray("retry-after") << QByteArray("7");
    QTest::newRow("cookie") << HttpFixtureResponse::ok("c").setCookie("sid=42; Path=/") << QByteArray()
                            << 200 << QByteArray("c") << QByteArray("set-cookie")
                            << QByteArray("sid=42; Path=/");
    // The end offset is largeSize - 1, or 3145744, so 2145745 bytes are expected.
    QTest::newRow("file range") << HttpFixtureResponse::file(m_largeFile).honourRanges()
                                << QByteArray("bytes=1000000-") << 206
                                << PatternData::bytes(1000000, largeSize - 1000000)
                                << QByteArray("content-range")
                                << QByteArray("bytes 1000000-3145744/3145745");
    QTest::newRow("generated body") << HttpFixtureResponse::pattern(largeSize) << QByteArray() << 200
                                    << PatternData::bytes(0, largeSize) << QByteArray("content-length")
                                    << QByteArray::number(largeSize);
}

void TestHttpFixture::answers()
{
    QFETCH(HttpFixtureResponse, response);
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, headerName);
    QFETCH(QByteArray, headerValue);

    HttpFixtureServer server;
    server.route(QStringLiteral("/doc"), response);
    QVERIFY(server.listen());
    // The query is there to tell the two apart in the log: target must keep it, while path() must
    // drop it and still find the route.
    const QUrl url = server.url(QStringLiteral("/doc?x=1"));

    // The access manager may resend a request on a fresh connection (even
    // after its reply has finished), so each client's requests are told apart
    // by agent.
    const auto checkLog = [&server, &range](const QByteArray &agent, int atMost) {
        // Works on a copy of the log, cut down to one client's requests. A failed check returns
        // from this lambda only; the failure is recorded, but the test function goes on.
        QList<HttpFixtureRequest> log = server.requests();
        log.erase(std::remove_if(log.begin(), log.end(), [&agent](const HttpFixtureRequest &request) {
            return !request.header("User-Agent").startsWith(agent);
        }), log.end());
        QVERIFY(!log.isEmpty() && log.size() <= atMost);
        for (const HttpFixtureRequest &request : log) {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.target, QByteArray("/doc?x=1"));
            QCOMPARE(request.path(), QStringLiteral("/doc"));
            QCOMPARE(request.header("host"), "127.0.0.1:" + QByteArray::number(server.port()));
            QCOMPARE(request.header("Range"), range.isEmpty() ? QByteArray() : range);
        }
    };

    const Outcome qnam = getWithQnam(url, range);
    QCOMPARE(qnam.status, status);
    QCOMPARE(qnam.body, body);
    QCOMPARE(qnam.headers.value(headerName), headerValue);
    QStringList curlOptions;
    // The header is given with -H and not with curl's own range option, so the value reaches the
    // server exactly as the row has it.
    if (!range.isEmpty())
        curlOptions << QStringLiteral("-H") << QStringLiteral("Range: ") + QString::fromLatin1(range);
    const Outcome curl = getWithCurl(url, curlOptions);
    QCOMPARE(curl.curlExit, 0);
    QCOMPARE(curl.status, status);
    QCOMPARE(curl.body, body);
    QCOMPARE(curl.headers.value(headerName), headerValue);
    // The access manager's default agent starts with "Mozilla". It may show up twice because of a
    // resend, whereas curl has to ask exactly once.
    checkLog("Mozilla", 2);
    checkLog("curl", 1);
}

// The validators are compared with the ETag and Last-Modified that ifRange() sets on its route. A
// match lets the Range count and gives 206; otherwise the whole body comes with 200.
void TestHttpFixture::ifRange_data()
{
    QTest::addColumn<QByteArray>("ifRange");
    QTest::addColumn<int>("status");

    QTest::newRow("same ETag") << QByteArray("\"v1\"") << 206;
    QTest::newRow("same date") << QByteArray("Tue, 15 Dec 2026 10:00:00 GMT") << 206;
    QTest::newRow("other ETag") << QByteArray("\"v0\"") << 200;
    QTest::newRow("other date") << QByteArray("Mon, 14 Dec 2026 10:00:00 GMT") << 200;
    // If-Range calls for a strong comparison, so a weak tag does not match even with the same text
    // inside the quotes.
    QTest::newRow("weak form of the ETag") << QByteArray("W/\"v1\"") << 200;
}

// A resumption that names a file the server no longer has gets the whole
// new file, as from a real server.
void TestHttpFixture::ifRange()
{
    QFETCH(QByteArray, ifRange);
    QFETCH(int, status);

    HttpFixtureServer server;
    server.route(QStringLiteral("/doc"), HttpFixtureResponse::ok("0123456789")
                                             .header("ETag", "\"v1\"")
                                             .header("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT")
                                             .honourRanges());
    QVERIFY(server.listen());
    const Outcome curl = getWithCurl(server.url(QStringLiteral("/doc")),
                                     {QStringLiteral("-H"), QStringLiteral("Range: bytes=7-"), QStringLiteral("-H"),
                                      QStringLiteral("If-Range: ") + QString::fromLatin1(ifRange)});
    QCOMPARE(curl.curlExit, 0);
    QCOMPARE(curl.status, status);
    QCOMPARE(curl.body, status == 206 ? QByteArray("789") : QByteArray("0123456789"));
}

// The hops are the paths the server must see, in order and including the first request.
void TestHttpFixture::redirects_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("arrives");
    QTest::addColumn<QStringList>("hops");

    QTest::newRow("absolute") << "/a/abs" << true << QStringList{"/a/abs", "/final"};
    QTest::newRow("relative") << "/a/rel" << true << QStringList{"/a/rel", "/final"};
    QTest::newRow("chain") << "/a/one" << true << QStringList{"/a/one", "/a/two", "/final"};
    // With a limit of five redirects there are six requests: the first one and five that follow.
    // The sixth answer is a redirect again, and there the client gives up.
    QTest::newRow("loop") << "/loop/x" << false
                          << QStringList{"/loop/x", "/loop/y", "/loop/x", "/loop/y", "/loop/x", "/loop/y"};
}

void TestHttpFixture::redirects()
{
    QFETCH(QString, start);
    QFETCH(bool, arrives);
    QFETCH(QStringList, hops);

    HttpFixtureServer server;
    // Listens before the routes are set, unlike most tests, because the absolute redirect below
    // contains the port, which is known only once the server listens.
    QVERIFY(server.listen());
    server.route(QStringLiteral("/a/abs"), HttpFixtureResponse::redirect(server.url("/final").toEncoded()));
    // Relative targets are resolved against the path that was asked for: "../final" from /a/rel
    // gives /final, and "two" from /a/one gives /a/two.
    server.route(QStringLiteral("/a/rel"), HttpFixtureResponse::redirect("../final"));
    server.route(QStringLiteral("/a/one"), HttpFixtureResponse::redirect("two", 301));
    server.route(QStringLiteral("/a/two"), HttpFixtureResponse::redirect("/final", 307));
    server.route(QStringLiteral("/loop/x"), HttpFixtureResponse::redirect("y"));
    server.route(QStringLiteral("/loop/y"), HttpFixtureResponse::redirect("/loop/x"));
    server.route(QStringLiteral("/final"), HttpFixtureResponse::ok("arrived"));

    // Both clients talk to the same server, so the agent separates their requests. The log is read
    // anew at each call.
    const auto pathsRequested = [&server](const QByteArray &agent) {
        QStringList paths;
        for (const HttpFixtureRequest &request : server.requests()) {
            if (request.header("User-Agent").startsWith(agent))
                paths.append(request.path());
        }
        return paths;
    };

    QNetworkAccessManager manager;
    QNetworkRequest request(server.url(start));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Has to equal curl's --max-redirs below, since both clients are held to the same list of
    // hops.
    request.setMaximumRedirectsAllowed(5);
    // A fresh connection for every hop: the access manager, reusing one under
    // load, now and then sends a hop twice and then counts one hop too many.
    request.setRawHeader("Connection", "close");
    const Outcome qnam = getWithQnam(manager, request);
    QCOMPARE(qnam.transferred, arrives);
    if (arrives)
        QCOMPARE(qnam.body, QByteArray("arrived"));
    else
        QCOMPARE(qnam.error, QNetworkReply::TooManyRedirectsError);
    QCOMPARE(withoutRepeats(pathsRequested("Mozilla")), hops);

    const Outcome curl = getWithCurl(server.url(start), {QStringLiteral("-L"), QStringLiteral("--max-redirs"),
                                                         QStringLiteral("5")});
    QCOMPARE(curl.curlExit, arrives ? 0 : 47); // 47: too many redirects
    if (arrives)
        QCOMPARE(curl.body, QByteArray("arrived"));
    // curl's list is compared as it stands, without merging repeats.
    QCOMPARE(pathsRequested("curl"), hops);
}

// A null string means that no credentials are offered at all; basicAuth() tests for null, not for
// empty.
void TestHttpFixture::basicAuth_data()
{
    QTest::addColumn<QString>("credentials");
    QTest::addColumn<int>("status");

    QTest::newRow("none") << QString() << 401;
    QTest::newRow("wrong password") << "user:nope" << 401;
    QTest::newRow("wrong user") << "resu:pa55" << 401;
    QTest::newRow("right") << "user:pa55" << 200;
}

void TestHttpFixture::basicAuth()
{
    QFETCH(QString, credentials);
    QFETCH(int, status);

    HttpFixtureServer server;
    server.route(QStringLiteral("/private"), HttpFixtureResponse::ok("secret").requireBasicAuth("user", "pa55"));
    QVERIFY(server.listen());

    // curl sends its credentials at once.
    QStringList options;
    if (!credentials.isNull())
        options << QStringLiteral("-u") << credentials;
    const Outcome curl = getWithCurl(server.url(QStringLiteral("/private")), options);
    QCOMPARE(curl.status, status);
    QCOMPARE(curl.body, status == 200 ? QByteArray("secret") : QByteArray());
    if (status == 401)
        QCOMPARE(curl.headers.value("www-authenticate"), QByteArray("Basic realm=\"vlx-fixture\""));
    // A request without the header reads as empty here. The value is kept, because the access
    // manager must later send exactly the same one.
    const QByteArray sent = server.requests().constLast().header("Authorization");
    QCOMPARE(sent, credentials.isNull() ? QByteArray() : "Basic " + credentials.toLatin1().toBase64());

    // The access manager sends credentials only when challenged.
    server.clearRequests();
    QNetworkAccessManager manager;
    connect(&manager, &QNetworkAccessManager::authenticationRequired, this,
            [&](QNetworkReply *, QAuthenticator *authenticator) {
                // Leaving the authenticator untouched makes the manager give up and deliver the
                // 401.
                if (credentials.isNull())
                    return;
                // The name ends at the first colon and the password is everything after it,
                // further colons included.
                authenticator->setUser(credentials.section(QLatin1Char(':'), 0, 0));
                authenticator->setPassword(credentials.section(QLatin1Char(':'), 1));
            });
    const Outcome qnam = getWithQnam(manager, QNetworkRequest(server.url(QStringLiteral("/private"))));
    QCOMPARE(qnam.status, status);
    const QList<HttpFixtureRequest> log = server.requests();
    // One request when there is nothing to offer; otherwise the challenged one and a second with
    // the credentials. Wrong ones must not be tried over and over, so they too make two.
    QCOMPARE(log.size(), credentials.isNull() ? 1 : 2);
    QVERIFY(!log.first().hasHeader("Authorization"));
    QCOMPARE(log.last().header("Authorization"), sent);
}

void TestHttpFixture::timing_data()
{
    QTest::addColumn<HttpFixtureResponse>("response");
    QTest::addColumn<int>("atLeastMs");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("delay") << HttpFixtureResponse::ok("late").delay(300) << 300 << QByteArray("late");
    // Four pieces, the first at once: three intervals at least.
    QTest::newRow("paced") << HttpFixtureResponse::pattern(64 * 1024).pace(16 * 1024, 100) << 290
                           << PatternData::bytes(0, 64 * 1024);
}

void TestHttpFixture::timing()
{
    QFETCH(HttpFixtureResponse, response);
    QFETCH(int, atLeastMs);
    QFETCH(QByteArray, body);

    HttpFixtureServer server;
    server.route(QStringLiteral("/slow"), response);
    QVERIFY(server.listen());
    // Both transfers are complete before the loop body first runs, one after the other, each timed
    // by its own clock. Only a lower bound is checked, so a slow machine does not fail the test.
    for (const Outcome &outcome : {getWithQnam(server.url(QStringLiteral("/slow"))),
                                   getWithCurl(server.url(QStringLiteral("/slow")))}) {
        QVERIFY(outcome.transferred);
        QCOMPARE(outcome.body, body);
        QVERIFY2(outcome.elapsedMs >= atLeastMs, qPrintable(QString::number(outcome.elapsedMs)));
    }
}

// The bytes column says how much of the body must arrive before the break. In curl's exit codes 28
// is a timeout and 18 a transfer that ended short. The errors are held as int to fit a plain
// column.
void TestHttpFixture::stallAndClose_data()
{
    QTest::addColumn<HttpFixtureResponse>("response");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("qnamError");
    QTest::addColumn<int>("curlExit");

    QTest::newRow("stall after headers") << HttpFixtureResponse::pattern(100000).stallAfterHeaders() << 0
                                         << int(QNetworkReply::OperationCanceledError) << 28;
    QTest::newRow("stall mid-body") << HttpFixtureResponse::pattern(100000).stallAfter(1500) << 1500
                                    << int(QNetworkReply::OperationCanceledError) << 28;
    QTest::newRow("close mid-body") << HttpFixtureResponse::pattern(100000).closeAfter(5000) << 5000
                                    << int(QNetworkReply::RemoteHostClosedError) << 18;
}

void TestHttpFixture::stallAndClose()
{
    QFETCH(HttpFixtureResponse, response);
    QFETCH(int, bytes);
    QFETCH(int, qnamError);
    QFETCH(int, curlExit);

    HttpFixtureServer server;
    server.route(QStringLiteral("/part"), response);
    QVERIFY(server.listen());

    // Only a stall needs a limit to end the transfer; it is long enough for
    // the bytes before the stall to arrive on a loaded machine.
    const bool stalls = qnamError == QNetworkReply::OperationCanceledError;
    QNetworkAccessManager manager;
    QNetworkRequest request(server.url(QStringLiteral("/part")));
    // Aborts the reply once two seconds pass without any data, which shows up as
    // OperationCanceledError. A server that closes the connection ends the transfer by itself.
    if (stalls)
        request.setTransferTimeout(2000);
    QByteArray received;
    QNetworkReply *reply = manager.get(request);
    // getWithQnam() reads only at the end, which is too late here: an aborted reply is closed and
    // can no longer be read. The bytes are therefore gathered as they arrive.
    connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll(); });
    QSignalSpy metaData(reply, &QNetworkReply::metaDataChanged);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(metaData.size(), 1); // the headers did arrive
    QCOMPARE(int(reply->error()), qnamError);
    // After an abort the reply is closed and there is nothing more to fetch; after a remote close
    // some bytes may still be waiting.
    if (reply->isOpen())
        received += reply->readAll();
    QCOMPARE(received, PatternData::bytes(0, bytes));
    delete reply;

    // A stall ends after three quiet seconds, however long curl took to
    // start and connect.
    const QStringList limit = stalls ? QStringList{QStringLiteral("--speed-limit"), QStringLiteral("1"),
                                                   QStringLiteral("--speed-time"), QStringLiteral("3")}
                                     : QStringList{QStringLiteral("--max-time"), QStringLiteral("15")};
    const Outcome curl = getWithCurl(server.url(QStringLiteral("/part")), limit);
    QCOMPARE(curl.curlExit, curlExit);
    // The headers came before the break, so the status is 200 although the transfer failed.
    QCOMPARE(curl.status, 200);
    QCOMPARE(curl.body, PatternData::bytes(0, bytes));
}

void TestHttpFixture::cookiesReturn()
{
    HttpFixtureServer server;
    server.route(QStringLiteral("/login"), HttpFixtureResponse::ok("in").setCookie("sid=42; Path=/").setCookie(
                                               "theme=dark; Path=/"));
    server.route(QStringLiteral("/page"), HttpFixtureResponse::ok("page"));
    QVERIFY(server.listen());

    // Both requests must go through this one manager, since the cookies live in its jar.
    QNetworkAccessManager manager; // comes with a cookie jar
    getWithQnam(manager, QNetworkRequest(server.url(QStringLiteral("/login"))));
    getWithQnam(manager, QNetworkRequest(server.url(QStringLiteral("/page"))));
    // The last request for /page is the manager's at this point; after the curl runs below, the
    // same expression gives curl's.
    QCOMPARE(server.requests(QStringLiteral("/page")).constLast().header("Cookie"),
             QByteArray("sid=42; theme=dark"));

    QTemporaryDir dir;
    const QString jar = dir.filePath(QStringLiteral("jar"));
    // Each curl is a process of its own, so the cookies travel through a file: -c writes it when
    // the first one ends and -b reads it in the second.
    getWithCurl(server.url(QStringLiteral("/login")), {QStringLiteral("-c"), jar});
    getWithCurl(server.url(QStringLiteral("/page")), {QStringLiteral("-b"), jar});
    QByteArray curlCookie = server.requests(QStringLiteral("/page")).constLast().header("Cookie");
    QList<QByteArray> sorted = curlCookie.split(';');
    for (QByteArray &part : sorted)
        part = part.trimmed();
    // Sorted so that the check does not depend on the order in which curl sends its cookies.
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(sorted, (QList<QByteArray>{"sid=42", "theme=dark"}));
}

void TestHttpFixture::keepAliveAndLog()
{
    HttpFixtureServer server;
    // Two answers for three requests: once the sequence is used up, its last answer is repeated.
    server.routeSequence(QStringLiteral("/n"), {HttpFixtureResponse::ok("first"), HttpFixtureResponse::ok("second")});
    QVERIFY(server.listen());
    QSignalSpy received(&server, &HttpFixtureServer::requestReceived);

    QNetworkAccessManager manager;
    QStringList bodies;
    for (int i = 0; i < 3; ++i)
        bodies << QString::fromLatin1(getWithQnam(manager, QNetworkRequest(server.url(QStringLiteral("/n")))).body);
    QCOMPARE(bodies, (QStringList{"first", "second", "second"}));
    // All three requests shared one connection. This and the signal count have to be checked
    // before curl runs, as curl brings a connection and a request of its own.
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(received.size(), 3);
    QCOMPARE(received.at(0).at(0).value<HttpFixtureRequest>().path(), QStringLiteral("/n"));

    const Outcome missing = getWithCurl(server.url(QStringLiteral("/nowhere")));
    QCOMPARE(missing.status, 404);
}

// Two requests written at once come at once, though the second is answered
// only after the first's slow answer; one written later comes later.
void TestHttpFixture::pipelinedRequestsArriveTogether()
{
    HttpFixtureServer server;
    // A hundred bytes in tens, 100 ms apart, take about 900 ms. Had the second request been
    // stamped only when its turn to be answered came, it would miss the 100 ms limit below by far.
    server.route(QStringLiteral("/slow"), HttpFixtureResponse::ok(QByteArray(100, 's')).pace(10, 100));
    server.route(QStringLiteral("/quick"), HttpFixtureResponse::ok("q"));
    QVERIFY(server.listen());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    // This works although the server shares the blocked thread, because the system completes the
    // connection for a listening socket before the program accepts it.
    QVERIFY(socket.waitForConnected(10000));
    const QByteArray head = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Each head begins with a space to complete the request line. Both requests go out in a single
    // write.
    socket.write("GET /slow" + head + "GET /quick" + head);
    // Runs the event loop while waiting, so that the server on this thread can read the requests.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 2, 10000);
    QTest::qWait(300);
    socket.write("GET /quick" + head);
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 3, 10000);
    const QList<HttpFixtureRequest> requests = server.requests();
    QVERIFY(requests.at(0).receivedAtMs > 0);
    QVERIFY2(requests.at(1).receivedAtMs - requests.at(0).receivedAtMs < 100,
             qPrintable(QString::number(requests.at(1).receivedAtMs - requests.at(0).receivedAtMs)));
    // The third request was written at least 300 ms after the second had been logged, so its stamp
    // must be at least that much later.
    QVERIFY(requests.at(2).receivedAtMs - requests.at(1).receivedAtMs >= 300);
}

// The identity is a key into the table in tls(); a new row needs an entry there as well. Exit code
// 60 is curl's answer to a certificate it cannot verify.
void TestHttpFixture::tls_data()
{
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("sslError"); // QSslError::NoError when the handshake passes
    QTest::addColumn<int>("curlExit");

    QTest::newRow("leaf by address") << "leaf" << "127.0.0.1" << int(QSslError::NoError) << 0;
    // The same certificate has to hold for the address and for the name.
    QTest::newRow("leaf by name") << "leaf" << "localhost" << int(QSslError::NoError) << 0;
    QTest::newRow("self-signed") << "selfSigned" << "127.0.0.1" << int(QSslError::SelfSignedCertificate) << 60;
    QTest::newRow("expired") << "expired" << "127.0.0.1" << int(QSslError::CertificateExpired) << 60;
    QTest::newRow("wildcard elsewhere") << "wildcard" << "127.0.0.1" << int(QSslError::HostNameMismatch) << 60;
}

void TestHttpFixture::tls()
{
    QFETCH(QString, identity);
    QFETCH(QString, host);
    QFETCH(int, sslError);
    QFETCH(int, curlExit);

    const QHash<QString, TlsIdentity> identities = {{"leaf", m_certificates.leaf()},
                                                   {"selfSigned", m_certificates.selfSigned()},
                                                   {"expired", m_certificates.expired()},
                                                   {"wildcard", m_certificates.wildcard()}};
    HttpFixtureServer server;
    server.setTlsIdentity(identities.value(identity));
    server.route(QStringLiteral("/s"), HttpFixtureResponse::ok("over tls"));
    QVERIFY(server.listen());
    const QUrl url = server.url(QStringLiteral("/s"), host);
    QCOMPARE(url.scheme(), QStringLiteral("https"));

    const Outcome qnam = getWithQnam(url);
    const bool passes = sslError == QSslError::NoError;
    QCOMPARE(qnam.transferred, passes);
    // A bad certificate may raise several errors at once, so the expected one only has to be among
    // them. On passing rows the list must not hold NoError, which is true of an empty list.
    QCOMPARE(qnam.sslErrors.contains(QSslError::SslError(sslError)), !passes);
    if (passes)
        QCOMPARE(qnam.body, QByteArray("over tls"));

    const Outcome curl = getWithCurl(url, {QStringLiteral("--cacert"), m_certificates.ca().certificateFile});
    QCOMPARE(curl.curlExit, curlExit);
    // A refused handshake sends no request, so the log is looked at only when the transfer
    // succeeded.
    if (passes) {
        QCOMPARE(curl.body, QByteArray("over tls"));
        QVERIFY(server.requests().constLast().secure);
    }
}

void TestHttpFixture::ownThreadServesBlockingClient()
{
    HttpFixtureServer server;
    server.route(QStringLiteral("/big"), HttpFixtureResponse::file(m_largeFile));
    QVERIFY(server.listen(HttpFixtureServer::Thread::Own));
    QSignalSpy received(&server, &HttpFixtureServer::requestReceived);

    // This thread blocks in waitForFinished: only a server elsewhere answers.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("big"));
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                                        QStringLiteral("-o"), target,
                                        server.url(QStringLiteral("/big")).toString()});
    QVERIFY(curl.waitForFinished(20000));
    QCOMPARE(curl.exitCode(), 0);
    QVERIFY(PatternData::fileMatches(target, largeSize));
    // waitForFinished() did not run this thread's event loop. The check does so while it waits, so
    // that a signal coming from the server's thread can be delivered.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 30000);

    server.close();
    const Outcome gone = getWithCurl(server.url(QStringLiteral("/big")));
    QCOMPARE(gone.curlExit, 7); // could not connect
}

// Another port or address: IPv6 loopback, and a port chosen by the test (as
// the local site's port 80 is, inside a private network namespace).
void TestHttpFixture::listensOnAddressAndPort()
{
    // Another program may take the free port between the probe and the
    // listen: a few tries, each with a server of its own.
    const QHostAddress loopback(QHostAddress::LocalHostIPv6);
    std::unique_ptr<HttpFixtureServer> listening;
    quint16 freePort = 0;
    // Stops at the first server that listens; after five failed tries the pointer is still null
    // and the check below the loop fails.
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        {
            // Port 0 lets the system choose a free one. The block ends the probe's life, and with
            // it its hold on the port, before the candidate tries to listen there.
            HttpFixtureServer probe;
            QVERIFY(probe.listen(HttpFixtureServer::Thread::Caller, 0, loopback));
            freePort = probe.port();
        }
        auto candidate = std::make_unique<HttpFixtureServer>();
        if (candidate->listen(HttpFixtureServer::Thread::Caller, freePort, loopback))
            listening = std::move(candidate);
    }
    QVERIFY(listening);
    HttpFixtureServer &server = *listening;
    server.route(QStringLiteral("/doc"), HttpFixtureResponse::ok("six"));
    QCOMPARE(server.port(), freePort);
    const QUrl url = server.url(QStringLiteral("/doc"));
    // An IPv6 address has to stand in brackets in a URL, or its colons would be confused with the
    // one before the port.
    QCOMPARE(url.toString(), QStringLiteral("http://[::1]:%1/doc").arg(freePort));
    const Outcome outcome = getWithQnam(url);
    QCOMPARE(outcome.status, 200);
    QCOMPARE(outcome.body, QByteArray("six"));
}

// Supplies main() with the application object that event loops and network classes need. The moc
// output is included after it because a class with Q_OBJECT is declared in this source file and
// not in a header.
QTEST_MAIN(TestHttpFixture)
#include "tst_httpfixture.moc"
