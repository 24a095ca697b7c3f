/*
 * Drives FileFetcherHttp through its signals against a local server and checks the reported
 * events, lastError(), the data, the log and the requests made. The usual path is init() with an
 * address, fetch(), then waitForEnd() on a FetcherRecorder, which has to be attached before
 * fetch() to see started. Events are strings such as done:payload, and their order is part of what
 * is expected. The init() slot replaces m_server for every row, so request logs, added routes and
 * a closed server do not carry over. Other tests cover restarts from inside a signal handler, the
 * stored copy, refused redirects and peak memory.
 */
#include "network/FileFetcherHttp.h"
#include "platform/ProgramIdentity.h"
#include "support/network/FetcherRecorder.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"
#include "support/http/TestCertificates.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include <zlib.h>

using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

// Knows one message of one context. For all others it returns a null string, on which Qt goes on
// to the source text, so other keys stay visible as they are.
class KeyTranslator final : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (QByteArray(context) == "FileFetcherHttp" && QByteArray(sourceText) == "content_not_found_url_0s0")
            return QStringLiteral("Nicht gefunden: 0s0 (0s0)");
        return QString();
    }
};

#ifdef __SANITIZE_ADDRESS__
// Set in the child that measures a row's memory under AddressSanitizer.
const char kMeasuringChild[] = "VLX_MEASURING_CHILD";
#endif

// A gzip stream of `inflated` zero bytes, written to `path`: about a
// thousandth of its inflated size.
bool writeGzipOfZeros(const QString &path, qint64 inflated)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    z_stream stream{};
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its
    // own, which is what Content-Encoding: gzip announces.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // One MiB of zeros is fed again and again, so the inflated size never sits in memory: 1 GiB
    // takes 1024 passes.
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out(1 << 16, Qt::Uninitialized);
    bool ok = true;
    for (qint64 left = inflated; ok;) {
        const qint64 piece = std::min<qint64>(left, zeros.size());
        left -= piece;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(piece);
        // Z_FINISH goes with the last piece only. For a size of 0 the first pass is already the
        // last and gives a valid empty stream.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full output buffer means that deflate() may hold more, so it is called again with an
        // emptied buffer until some room is left over.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(out.size());
            rc = deflate(&stream, flush);
            const qint64 produced = out.size() - qint64(stream.avail_out);
            // Z_BUF_ERROR is let through: it says that there was nothing left to do, which can
            // happen when the previous call filled the buffer exactly.
            ok = rc != Z_STREAM_ERROR && file.write(out.constData(), produced) == produced;
        } while (ok && stream.avail_out == 0);
        if (left == 0)
            break;
    }
    deflateEnd(&stream);
    return ok;
}

// The figure, in KiB, of one line of /proc/self/status ("VmHWM", "VmRSS").
qint64 statusKiB(const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:   5120 kB" loses its name and colon, then its padding, and the first
    // word gives 5120. The colon in the test keeps a longer name with the same start from
    // matching. A missing line gives -1.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts a new peak: VmHWM falls back to what the process holds now.
bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace

class TestFileFetcherHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void outcomes_data();
    void outcomes();
    void refusedRedirects_data();
    void refusedRedirects();
    void translatedMessage();
    void storedCopyWhenServerGone();
    void lateReportOfEarlierTransfer_data();
    void lateReportOfEarlierTransfer();
    void restartFromDone();
    void resetEndsSilently();
    void hostNotFound();
    void tlsNeverAnswered();
    void unboundedBodies_data();
    void unboundedBodies();

private:
    // The port belongs to the current server. A _data function runs before init() has made the
    // row's server, so the rows write %1 and the test puts the address in.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server->port()); }

    std::unique_ptr<HttpFixtureServer> m_server;
};

void TestFileFetcherHttp::initTestCase()
{
    Platform::ProgramIdentity::apply();
}

void TestFileFetcherHttp::init()
{
    m_server = std::make_unique<HttpFixtureServer>();
    HttpFixtureServer &server = *m_server;
    QVERIFY(server.listen());
    server.route(QStringLiteral("/ok"), HttpFixtureResponse::ok("payload"));
    server.route(QStringLiteral("/empty"), HttpFixtureResponse::ok(QByteArray()));
    server.route(QStringLiteral("/missing"), HttpFixtureResponse::status(404, "no such page"));
    server.route(QStringLiteral("/missing2"), HttpFixtureResponse::status(404));
    server.route(QStringLiteral("/broken"), HttpFixtureResponse::status(500, "oops"));
    // Relative targets resolve step by step: "two" against /a/one gives /a/two, and "../b/final"
    // against /a/two gives /b/final, three requests in all.
    server.route(QStringLiteral("/a/one"), HttpFixtureResponse::redirect("two", 301));
    server.route(QStringLiteral("/a/two"), HttpFixtureResponse::redirect("../b/final", 307));
    server.route(QStringLiteral("/b/final"), HttpFixtureResponse::ok("arrived"));
    server.route(QStringLiteral("/absolute"), HttpFixtureResponse::redirect(server.url("/ok").toEncoded()));
    server.route(QStringLiteral("/to-missing"), HttpFixtureResponse::redirect("/missing"));
    server.route(QStringLiteral("/loop/x"), HttpFixtureResponse::redirect("y"));
    server.route(QStringLiteral("/loop/y"), HttpFixtureResponse::redirect("/loop/x"));
    // A 302 without a target to go to; the row that uses it expects an ordinary answer with a
    // body.
    server.route(QStringLiteral("/no-target"), HttpFixtureResponse::status(302, "stay here"));
    server.route(QStringLiteral("/stall"), HttpFixtureResponse::ok("never").stallAfterHeaders());
    server.route(QStringLiteral("/silent"), HttpFixtureResponse::ok("never").delay(60000));
    server.route(QStringLiteral("/trickled-head"), HttpFixtureResponse::ok("late").paceHead(1, 1000));
    server.route(QStringLiteral("/trickled-body"), HttpFixtureResponse::ok("late body").pace(1, 5000));
}

void TestFileFetcherHttp::outcomes_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("events"); // "%1" stands for the server's base address
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("error");
    // Only the rows about the time limit shorten it; the others must end
    // their own way however slow the machine.
    QTest::addColumn<bool>("timeLimited");

    const int none = QNetworkReply::NoError;
    const int notFound = QNetworkReply::ContentNotFoundError;
    const int cancelled = QNetworkReply::OperationCanceledError;
    QTest::newRow("200") << "/ok" << QStringList{"started", "done:payload"} << 1 << none << false;
    QTest::newRow("empty body") << "/empty" << QStringList{"started", "done:"} << 1 << none << false;
    // Of the HTTP errors here, only the 404 adds an error event with a message key; the 500 ends
    // with failed alone.
    QTest::newRow("404") << "/missing"
                         << QStringList{"started", "failed", "error:content_not_found_url_%1/missing"} << 1
                         << notFound << false;
    QTest::newRow("500") << "/broken" << QStringList{"started", "failed"} << 1
                         << int(QNetworkReply::InternalServerError) << false;
    QTest::newRow("relative chain") << "/a/one" << QStringList{"started", "done:arrived"} << 3 << none << false;
    QTest::newRow("absolute") << "/absolute" << QStringList{"started", "done:payload"} << 2 << none << false;
    QTest::newRow("404 after redirect names the last address")
        << "/to-missing" << QStringList{"started", "failed", "error:content_not_found_url_%1/missing"} << 2
        << notFound << false;
    QTest::newRow("redirect without target")
        << "/no-target" << QStringList{"started", "done:stay here"} << 1 << none << false;
    // The first request and maxRedirects followed ones are sent, and the next redirect ends the
    // fetch.
    QTest::newRow("redirect loop") << "/loop/x" << QStringList{"started", "failed"}
                                   << FileFetcherHttp::maxRedirects + 1
                                   << int(QNetworkReply::TooManyRedirectsError) << false;
    QTest::newRow("stall") << "/stall" << QStringList{"started", "failed"} << 1 << cancelled << true;
    QTest::newRow("no answer at all") << "/silent" << QStringList{"started", "failed"} << 1 << cancelled
                                      << true;
    // The limit is one for the whole transfer: a trickle moves it no further.
    QTest::newRow("head one byte a second") << "/trickled-head" << QStringList{"started", "failed"} << 1
                                            << cancelled << true;
    QTest::newRow("body one byte per 5 s") << "/trickled-body" << QStringList{"started", "failed"} << 1
                                           << cancelled << true;
}

void TestFileFetcherHttp::outcomes()
{
    QFETCH(QString, path);
    QFETCH(QStringList, events);
    QFETCH(int, requests);
    QFETCH(int, error);
    QFETCH(bool, timeLimited);

    FileFetcherHttp fetcher;
    if (timeLimited)
        fetcher.setTransferTimeout(400ms);
    FetcherRecorder recorder(&fetcher);
    fetcher.init(base() + path, QString(), QString());
    // Started before fetch(), so the reading covers the whole limit; the 380 below is 400 ms less
    // 5 percent.
    QElapsedTimer clock;
    clock.start();
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd());
    QCOMPARE(recorder.events, events.replaceInStrings(QStringLiteral("%1"), base()));
    QCOMPARE(fetcher.lastError(), error);
    // Each hop once: the access manager may resend a request on a new
    // connection, which is no hop of the fetcher's.
    QStringList hops;
    // Only neighbours with the same path are merged, so a path that redirects to itself would
    // count once. The loop routes alternate between /loop/x and /loop/y and keep their full count.
    for (const HttpFixtureRequest &request : m_server->requests()) {
        if (hops.isEmpty() || hops.constLast() != request.path())
            hops << request.path();
    }
    QCOMPARE(hops.size(), requests);
    // A coarse timer may fire up to 5% early.
    if (timeLimited)
        QVERIFY2(clock.elapsed() >= 380, qPrintable(QString::number(clock.elapsed())));
}

void TestFileFetcherHttp::refusedRedirects_data()
{
    QTest::addColumn<QString>("target"); // "{file}" a local file, "{plain}" the plain server's base
    QTest::addColumn<QString>("scheme");

    QTest::newRow("local file") << "file://{file}?token=hidden" << "file";
    QTest::newRow("data address") << "data:text/plain,leaked?token=hidden" << "data";
    QTest::newRow("ftp") << "{ftp}/ok?token=hidden" << "ftp";
    QTest::newRow("https down to http") << "{plain}/ok?token=hidden" << "http";
}

// A redirect leaves the web only to fail, and never gives up encryption.
void TestFileFetcherHttp::refusedRedirects()
{
    QFETCH(QString, target);
    QFETCH(QString, scheme);

    // The file really exists and can be read, so a followed redirect would find its text, and a
    // missing file cannot be the reason for failed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    QFile file(secret);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("local secret"), qint64(12));
    file.close();
    const QString ftp = QStringLiteral("ftp://127.0.0.1:%1").arg(m_server->port());
    target.replace(QStringLiteral("{file}"), secret).replace(QStringLiteral("{plain}"), base());
    target.replace(QStringLiteral("{ftp}"), ftp);

    TestCertificates certificates;
    QVERIFY2(certificates.create(), qPrintable(certificates.errorText()));
    // The first hop has to succeed over TLS; otherwise the fetch would fail before it met the
    // redirect.
    certificates.trustCaByDefault();
    HttpFixtureServer secure;
    secure.setTlsIdentity(certificates.leaf());
    secure.route(QStringLiteral("/jump"), HttpFixtureResponse::redirect(target.toUtf8()));
    QVERIFY(secure.listen());
    const QUrl start = secure.url(QStringLiteral("/jump"));
    QCOMPARE(start.scheme(), QStringLiteral("https"));

    LogCapture log;
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    fetcher.init(start.toString(), QString(), QString());
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd());
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("started"), QStringLiteral("failed")}));
    QCOMPARE(secure.requests().size(), 1);
    // The plain server has an answer for /ok, so its empty log shows that the unencrypted address
    // was never asked.
    QVERIFY(m_server->requests().isEmpty());
    const QString warning = QStringLiteral("Refusing a redirect from https to ") + scheme;
    QVERIFY2(log.contains(QStringLiteral("WARN"), warning), qPrintable(log.messages().join('\n')));
}

void TestFileFetcherHttp::translatedMessage()
{
    KeyTranslator translator;
    // Installed before the fetch, because the message text is made while the transfer ends. If
    // waitForEnd() fails, the early return skips the removal below, and the translator's
    // destructor takes it out of the application.
    QCoreApplication::installTranslator(&translator);
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    fetcher.init(base() + QStringLiteral("/missing"), QString(), QString());
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd());
    QCoreApplication::removeTranslator(&translator);
    const QString address = base() + QStringLiteral("/missing");
    // The translation holds 0s0 twice and both must become the address; arg() likewise fills both
    // %1 here.
    QCOMPARE(recorder.events.constLast(),
             QStringLiteral("error:Nicht gefunden: %1 (%1)").arg(address));
}

void TestFileFetcherHttp::storedCopyWhenServerGone()
{
    // Stored, but to be checked with the server before each use: a fetch then
    // needs the network, and the stored copy is the fall-back.
    m_server->route(QStringLiteral("/list"),
                    HttpFixtureResponse::ok("<games/>").header("Cache-Control", "no-cache"));
    const QString address = base() + QStringLiteral("/list");
    {
        // The inner scope destroys the first fetcher, so the copy found later cannot come from its
        // memory.
        FileFetcherHttp fetcher;
        FetcherRecorder recorder(&fetcher);
        fetcher.init(address, QString(), QString());
        fetcher.fetch();
        QVERIFY(recorder.waitForEnd());
        QCOMPARE(recorder.events, (QStringList{"started", "done:<games/>"}));
    }
    m_server->close();

    // Another fetcher, as in a later run: the copy lives in the shared folder.
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    fetcher.init(address, QString(), QString());
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd());
    QCOMPARE(recorder.events,
             (QStringList{"started", "failed", "error:connection_refused_url_" + address}));

    // The failed fetch does not hand out the stored copy by itself: init() names the address again
    // and getCachedData() looks it up. The caller owns the device returned.
    fetcher.init(address, QString(), QString());
    std::unique_ptr<QIODevice> stored(fetcher.getCachedData());
    QVERIFY(stored);
    QCOMPARE(stored->readAll(), QByteArray("<games/>"));

    // An address never stored gives null, and asking for a stored copy emits none of the recorded
    // signals, so the count stays at the three events of the failed fetch.
    fetcher.init(base() + QStringLiteral("/never-fetched"), QString(), QString());
    QVERIFY(!fetcher.getCachedData());
    QCOMPARE(recorder.events.size(), 3); // nothing reported
}

void TestFileFetcherHttp::lateReportOfEarlierTransfer_data()
{
    QTest::addColumn<QString>("next");
    QTest::addColumn<QStringList>("events");

    // No error event of the first fetch is expected: it would come after failed, and by then the
    // handler has already started the next transfer.
    QTest::newRow("next succeeds") << "/ok"
                                   << QStringList{"started", "failed", "started", "done:payload"};
    QTest::newRow("next fails too")
        << "/missing2"
        << QStringList{"started", "failed", "started", "failed", "error:content_not_found_url_%1/missing2"};
}

void TestFileFetcherHttp::lateReportOfEarlierTransfer()
{
    QFETCH(QString, next);
    QFETCH(QStringList, events);

    // As the catalogue does: on failed() go straight to the fall-back address.
    FileFetcherHttp fetcher;
    // Connected before the handler below. Slots run in the order of connection, so the recorder
    // notes failed before the nested fetch() reports started.
    FetcherRecorder recorder(&fetcher);
    bool restarted = false;
    connect(&fetcher, &FileFetcherHttp::failed, this, [&] {
        // exchange() returns the old value: false the first time, which lets the restart through,
        // and true afterwards. Without it the row whose second address fails too would restart for
        // ever.
        if (std::exchange(restarted, true))
            return;
        fetcher.init(base() + next, QString(), QString());
        fetcher.fetch();
    });
    fetcher.init(base() + QStringLiteral("/missing"), QString(), QString());
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd(2));
    QCOMPARE(recorder.events, events.replaceInStrings(QStringLiteral("%1"), base()));
    // lastError() must speak of the newer transfer: 0 after /ok, though the first one ended in a
    // 404.
    QCOMPARE(fetcher.lastError(), next == QLatin1String("/ok") ? 0 : int(QNetworkReply::ContentNotFoundError));
}

void TestFileFetcherHttp::restartFromDone()
{
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    bool restarted = false;
    // The new init() and fetch() run inside the emission of done, before the first transfer's own
    // code has returned, and the old transfer must not disturb the new one. The second address
    // also goes through two redirects.
    connect(&fetcher, &FileFetcherHttp::done, this, [&] {
        if (std::exchange(restarted, true))
            return;
        fetcher.init(base() + QStringLiteral("/a/one"), QString(), QString());
        fetcher.fetch();
    });
    fetcher.init(base() + QStringLiteral("/ok"), QString(), QString());
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd(2));
    QCOMPARE(recorder.events, (QStringList{"started", "done:payload", "started", "done:arrived"}));
}

void TestFileFetcherHttp::resetEndsSilently()
{
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    fetcher.init(base() + QStringLiteral("/stall"), QString(), QString());
    fetcher.fetch();
    // Waits until the server has the request, so reset() hits a transfer that is really under way.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 1, 30000);
    // Shortened only now (a running limit starts again), so that however long
    // the request took, the reset comes first.
    fetcher.setTransferTimeout(200ms);
    fetcher.reset();
    QTest::qWait(400); // past the time limit: the ended transfer reports nothing
    QCOMPARE(recorder.events, QStringList{"started"});
    QVERIFY(fetcher.data().isEmpty());
    QCOMPARE(fetcher.lastError(), 0);
}

void TestFileFetcherHttp::hostNotFound()
{
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    // The .invalid top-level domain is reserved for names that never resolve.
    const QString address = QStringLiteral("http://no-such-host.invalid/list");
    fetcher.init(address, QString(), QString());
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd());
    QCOMPARE(recorder.events, (QStringList{"started", "failed", "error:host_not_found_url_" + address}));
}

// A listener that accepts the connection and never answers TLS is ended by
// the transfer's time limit (shortened here) like any silent server.
void TestFileFetcherHttp::tlsNeverAnswered()
{
    QTcpServer silentTls;
    // The system completes the TCP connection for a listening socket, but nothing here reads from
    // it, so the client's TLS greeting stays unanswered.
    QVERIFY(silentTls.listen(QHostAddress::LocalHost));
    FileFetcherHttp fetcher;
    fetcher.setTransferTimeout(400ms);
    FetcherRecorder recorder(&fetcher);
    fetcher.init(QStringLiteral("https://127.0.0.1:%1/list").arg(silentTls.serverPort()), QString(), QString());
    QElapsedTimer clock;
    clock.start();
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd());
    QCOMPARE(recorder.events, (QStringList{"started", "failed"}));
    QCOMPARE(fetcher.lastError(), int(QNetworkReply::OperationCanceledError));
    QVERIFY2(clock.elapsed() >= 380, qPrintable(QString::number(clock.elapsed())));
}

void TestFileFetcherHttp::unboundedBodies_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("1 MiB of gzip inflating to 1 GiB") << "gzip";
    QTest::newRow("plain body above the cap, with its length") << "plain";
    QTest::newRow("plain body above the cap, chunked") << "chunked";
}

// An answer that would take more memory than a list ever needs fails the
// fetch as soon as it shows, and holds no more than the cap meanwhile.
void TestFileFetcherHttp::unboundedBodies()
{
    QFETCH(QString, kind);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB
    // before using it again, so this process's peak would hold what the
    // fetcher already gave back. The row runs again in a child of its own
    // whose sanitizer keeps no quarantine, and the child measures.
    if (!qEnvironmentVariableIsSet(kMeasuringChild)) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Marks the child, which then skips this branch; without the mark each child would start
        // another.
        environment.insert(QString::fromLatin1(kMeasuringChild), QStringLiteral("1"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The function:row argument limits the child to this function and the current row.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("unboundedBodies:") + QString::fromUtf8(QTest::currentDataTag())});
        QVERIFY(child.waitForFinished(600000));
        const QByteArray output = child.readAll();
        // A crash fails here as well as a failed check does, and the child's merged output becomes
        // the message.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        return;
    }
#endif

    // 256 MiB, well above the 100 MiB of growth allowed at the end, so holding the whole body
    // would be noticed.
    const qint64 oversized = qint64(256) << 20;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    HttpFixtureResponse answer;
    if (kind == QLatin1String("gzip")) {
        const QString bomb = dir.filePath(QStringLiteral("list.gz"));
        QVERIFY(writeGzipOfZeros(bomb, qint64(1) << 30));
        // The shift binds tighter than the comparison, so the limit is 2 MiB. It makes sure that
        // the answer is small on the wire and grows only when inflated.
        QVERIFY(QFileInfo(bomb).size() < 2 << 20);
        answer = HttpFixtureResponse::file(bomb).header("Content-Encoding", "gzip");
    } else if (kind == QLatin1String("plain")) {
        answer = HttpFixtureResponse::pattern(oversized);
    } else {
        // Without a Content-Length the size shows only as the chunks of 65536 bytes come in.
        answer = HttpFixtureResponse::pattern(oversized).chunked(64 << 10);
    }
    m_server->route(QStringLiteral("/huge"), answer);

    // Order matters: the peak is reset after the answer has been prepared, and the present size is
    // read right after that, so neither the peaks of earlier rows nor the gzip writing count as
    // growth.
    QVERIFY(resetPeakMemory());
    const qint64 startKiB = statusKiB("VmRSS");
    QVERIFY(startKiB > 0);
    LogCapture log;
    FileFetcherHttp fetcher;
    FetcherRecorder recorder(&fetcher);
    fetcher.init(base() + QStringLiteral("/huge"), QString(), QString());
    fetcher.fetch();
    QVERIFY(recorder.waitForEnd());
    // Read before the checks allocate anything more. The server lives in this process, so its
    // buffers are part of the figure.
    const qint64 peakKiB = statusKiB("VmHWM");
    QCOMPARE(recorder.events, (QStringList{"started", "failed"}));
    // The refusal is reported as UnknownContentError, which sets it apart from the cancelled error
    // of the time limit.
    QCOMPARE(fetcher.lastError(), int(QNetworkReply::UnknownContentError));
    QVERIFY(fetcher.data().isEmpty());
    QVERIFY2(!log.messages().filter(QStringLiteral("Refusing an answer")).isEmpty(),
             qPrintable(log.messages().join('\n')));
    QVERIFY2(peakKiB - startKiB < 100 * 1024,
             qPrintable(QStringLiteral("peak %1 KiB above the start").arg(peakKiB - startKiB)));
    // The request asked for the body as it is stored.
    QCOMPARE(m_server->requests(QStringLiteral("/huge")).value(0).header("Accept-Encoding"), QByteArray("identity"));
}

QTEST_MAIN(TestFileFetcherHttp)
#include "tst_filefetcherhttp.moc"
