#include "HTTPFetcher.h"
#include "HttpChannel.h"
#include "HttpConnectionPool.h"
#include "MyException.h"
#include "WinHTTPFetcher.h"
#include "platform/FileIdentity.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/PrivateNetwork.h"
#include "support/http/TestCertificates.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

using TestSupport::HttpFixtureResponse;
using TestSupport::HttpFixtureServer;
namespace PatternData = TestSupport::PatternData;

namespace {

const QString kPath = QStringLiteral("/f");
const QByteArray kLocal = "127.0.0.1";
// The ETag of the file the rules serve: a part held of it resumes from its
// last byte.
const QByteArray kTag = "\"r1\"";
// The held column's value for a fetch into memory; -1 is a file not there yet.
constexpr int kMemory = -2;

// A target holding the first `held` pattern bytes.
bool writeHeld(const QString &target, int held)
{
    if (held < 0)
        return true;
    QFile file(target);
    return file.open(QIODevice::WriteOnly) && file.write(PatternData::bytes(0, held)) == held;
}

const QByteArray kOtherBytes("another program's own file");

bool writeOther(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(kOtherBytes) == kOtherBytes.size();
}

// What identified the first or the second build of a file, in the header
// given; empty for none.
QByteArray validatorOf(const QByteArray &field, int build)
{
    if (field == "ETag")
        return build == 1 ? "\"b1\"" : "\"b2\"";
    if (field == "Last-Modified")
        return build == 1 ? "Tue, 15 Dec 2026 10:00:00 GMT" : "Wed, 16 Dec 2026 10:00:00 GMT";
    return QByteArray();
}

// Each request's method, Range and If-Range, those it has.
QStringList requestLines(const QList<TestSupport::HttpFixtureRequest> &requests)
{
    QStringList lines;
    for (const auto &request : requests) {
        QStringList shown;
        for (const QByteArray &part : {request.method, request.header("Range"), request.header("If-Range")}) {
            if (!part.isEmpty())
                shown.append(QString::fromLatin1(part));
        }
        lines.append(shown.join(QLatin1Char(' ')));
    }
    return lines;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// The head of an answer of `length` bytes to the request, as a server that
// honours ranges gives it: partial when the request asks for "bytes=0-".
QByteArray answerHead(const QByteArray &request, int length)
{
    const QByteArray size = QByteArray::number(length);
    if (request.contains("Range: bytes=0-"))
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + QByteArray::number(length - 1) + '/' + size
               + "\r\nContent-Length: " + size + "\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n\r\n";
}

} // namespace

// The fetcher keeps ports 80 and 443: it and the server run in a network
// namespace of this test's own.
class HTTPFetcherTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!TestSupport::PrivateNetwork::enter())
            QSKIP("a private network namespace needs root");
        QVERIFY(m_server.listen(HttpFixtureServer::Thread::Own, 80));
    }
    void init() { m_server.clearRequests(); }

    // Answer script -> code, text, what is held, GETs counted and the requests sent.
    void rules_data()
    {
        QTest::addColumn<QList<HttpFixtureResponse>>("answers");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("held");
        QTest::addColumn<bool>("probe");  // requestHead first
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("text"); // its beginning
        QTest::addColumn<QByteArray>("body"); // a memory fetch's body
        QTest::addColumn<int>("fileBytes");   // pattern bytes on disk; -1 absent
        QTest::addColumn<int>("startCount");
        QTest::addColumn<QStringList>("sent"); // method and Range of each request

        const QByteArray noLength = "No Content-Length field in response";
        const QByteArray rejection = "Rejection from server";
        const QByteArray transport = "HTTP done returned an error";
        const auto ok = HttpFixtureResponse::ok("abc");
        const auto file = HttpFixtureResponse::pattern(5000).header("ETag", kTag);
        const auto ranged = HttpFixtureResponse::pattern(5000).honourRanges().header("ETag", kTag);
        const QStringList get{"GET "};

        QTest::newRow("memory") << QList{ok} << kLocal << kMemory << false << 0 << QByteArray() << QByteArray("abc")
                                << -1 << 1 << get;
        QTest::newRow("interim answers passed over")
            << QList{HttpFixtureResponse::ok("abc").interim("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                                                           "Link: </x>\r\n\r\n")}
            << kLocal << kMemory << false << 0 << QByteArray() << QByteArray("abc") << -1 << 1 << get;
        QTest::newRow("no Content-Length") << QList{HttpFixtureResponse::ok("abc").withoutContentLength()} << kLocal
                                           << -1 << false << 256 << noLength << QByteArray() << -1 << 1 << get;
        QTest::newRow("chunked") << QList{HttpFixtureResponse::ok("abc").chunked(2)} << kLocal << kMemory << false << 256
                                 << noLength << QByteArray() << -1 << 1 << get;
        QTest::newRow("404") << QList{HttpFixtureResponse::status(404, "gone")} << kLocal << kMemory << false << 256
                             << rejection << QByteArray() << -1 << 1 << get;
        QTest::newRow("Content-Length 0") << QList{HttpFixtureResponse::ok("")} << kLocal << kMemory << false << 256
                                          << QByteArray("Invalid Content-Length field '0' in response")
                                          << QByteArray() << -1 << 1 << get;
        QTest::newRow("memory above 1 MiB")
            << QList{HttpFixtureResponse::pattern(2 << 20)} << kLocal << kMemory << false << 256
            << QByteArray("Invalid Content-Length field '2097152' in response") << QByteArray() << -1 << 1 << get;
        QTest::newRow("3xx without Location sent again")
            << QList{HttpFixtureResponse::redirect(""), ok} << kLocal << kMemory << false << 0 << QByteArray()
            << QByteArray("abc") << -1 << 1 << QStringList{"GET ", "GET "};
        QTest::newRow("sixth 3xx") << QList{HttpFixtureResponse::redirect(kPath.toUtf8())} << kLocal << kMemory << false
                                   << 256 << rejection << QByteArray() << -1 << 1
                                   << QStringList{"GET ", "GET ", "GET ", "GET ", "GET ", "GET "};
        QTest::newRow("HEAD's redirects count: the GET meets the sixth")
            << QList{HttpFixtureResponse::redirect(kPath.toUtf8())} << kLocal << kMemory << true << 256 << rejection
            << QByteArray() << -1 << 1 << QStringList{"HEAD ", "HEAD ", "HEAD ", "HEAD ", "HEAD ", "GET "};
        QTest::newRow("redirect to ftp") << QList{HttpFixtureResponse::redirect("ftp://127.0.0.1/f")} << kLocal << -1
                                         << false << 256 << rejection << QByteArray() << -1 << 1 << get;
        QTest::newRow("redirect with a port")
            << QList{HttpFixtureResponse::redirect("http://127.0.0.1:8080/f")} << kLocal << kMemory << false << 256
            << transport << QByteArray() << -1 << 1 << get;
        QTest::newRow("empty file fetched whole") << QList{ranged} << kLocal << 0 << false << 0 << QByteArray()
                                                  << QByteArray() << 5000 << 1 << get;
        QTest::newRow("resumed after a probe") << QList{ranged} << kLocal << 1000 << true << 0 << QByteArray()
                                               << QByteArray() << 5000 << 1
                                               << QStringList{"HEAD ", "GET bytes=999-"};
        QTest::newRow("range ignored: the file replaced")
            << QList{file} << kLocal << 1000 << true << 0 << QByteArray() << QByteArray() << 5000 << 1
            << QStringList{"HEAD ", "GET bytes=999-"};
        QTest::newRow("length mismatch deletes")
            << QList{file, HttpFixtureResponse::pattern(6000).honourRanges().header("ETag", kTag)} << kLocal << 1000
            << true << 4352
            << QByteArray("Length mismatch") << QByteArray() << -1 << 1 << QStringList{"HEAD ", "GET bytes=999-"};
        // A file is done only at the size its probe told: an answer of
        // another length is none of its own (one a server sent unasked, say),
        // whether the probe or the answer was wrong.
        QTest::newRow("probe told the size held: not complete")
            << QList{HttpFixtureResponse::pattern(1000), ranged} << kLocal << 1000 << true << 4352
            << QByteArray("Length mismatch") << QByteArray() << -1 << 1 << QStringList{"HEAD ", "GET bytes=999-"};
        QTest::newRow("probe told a larger size: not done")
            << QList{HttpFixtureResponse::pattern(7000), file} << kLocal << -1 << true << 4352
            << QByteArray("Length mismatch") << QByteArray() << -1 << 1 << QStringList{"HEAD ", "GET "};
        QTest::newRow("probe told a larger size: the part held stays")
            << QList{HttpFixtureResponse::pattern(7000), file} << kLocal << 1000 << true << 4352
            << QByteArray("Length mismatch") << QByteArray() << 1000 << 1 << QStringList{"HEAD ", "GET bytes=999-"};
        // No probe told the size (it failed): the partial answer does.
        QTest::newRow("resumed without a probe") << QList{ranged} << kLocal << 1000 << false << 0 << QByteArray()
                                                 << QByteArray() << 5000 << 1 << QStringList{"GET bytes=999-"};
        // An error answer says nothing against the part held.
        QTest::newRow("error answer keeps the part")
            << QList{HttpFixtureResponse::status(503, "busy")} << kLocal << 1000 << true << 256 << rejection
            << QByteArray() << 1000 << 1 << QStringList{"HEAD ", "GET bytes=999-"};
        QTest::newRow("error answer without Content-Length keeps the part")
            << QList{HttpFixtureResponse::status(500, "down").withoutContentLength()} << kLocal << 1000 << false
            << 256 << rejection << QByteArray() << 1000 << 1 << QStringList{"GET bytes=999-"};
        const auto cut = HttpFixtureResponse::pattern(5000).closeAfter(2000).header("ETag", kTag);
        QTest::newRow("cut mid-body, resumed")
            << QList{cut, ranged} << kLocal << -1 << false << 0
            << QByteArray() << QByteArray() << 5000 << 1 << QStringList{"GET ", "GET bytes=1999-"};
        QTest::newRow("every answer cut: ends, keeps the part")
            << QList{cut} << kLocal << -1 << false << 256 << transport
            << QByteArray() << 2000 << 1 << QStringList{"GET ", "GET bytes=1999-"};
        QTest::newRow("lookup failure keeps the part")
            << QList{ok} << QByteArray("127.0.0.1:80") << 1000 << false << 256 << transport << QByteArray() << 1000
            << 1 << QStringList{};
        QTest::newRow("lookup failure leaves no empty file")
            << QList{ok} << QByteArray("127.0.0.1:80") << -1 << false << 256 << transport << QByteArray() << -1
            << 1 << QStringList{};
        // Partial answers of the right length whose bytes are not those
        // asked for: the part held goes, the file comes again from byte 0.
        const auto fromZero = HttpFixtureResponse::status(206, PatternData::bytes(0, 4001))
                                  .header("Content-Range", "bytes 999-4999/5000");
        const auto otherStart = HttpFixtureResponse::status(206, PatternData::bytes(0, 5000))
                                    .header("Content-Range", "bytes 0-4999/5000");
        const QStringList refetched{"HEAD ", "GET bytes=999-", "GET "};
        QTest::newRow("206 of the bytes from 0: overlap byte differs")
            << QList{ranged, fromZero, file} << kLocal << 1000 << true << 0 << QByteArray() << QByteArray() << 5000
            << 2 << refetched;
        QTest::newRow("206 from another byte than asked")
            << QList{ranged, otherStart, file} << kLocal << 1000 << true << 0 << QByteArray() << QByteArray()
            << 5000 << 2 << refetched;
        QTest::newRow("206 from elsewhere to a request from 0")
            << QList{HttpFixtureResponse::status(206, "abc").header("Content-Range", "bytes 2-4/5")} << kLocal
            << -1 << false << 256 << rejection << QByteArray() << -1 << 1 << get;
    }
    void rules()
    {
        QFETCH(QList<HttpFixtureResponse>, answers);
        QFETCH(QByteArray, host);
        QFETCH(int, held);
        QFETCH(bool, probe);
        QFETCH(int, code);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, body);
        QFETCH(int, fileBytes);
        QFETCH(int, startCount);
        QFETCH(QStringList, sent);
        const bool toFile = held != kMemory;
        m_server.routeSequence(kPath, answers);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = toFile ? folder.filePath(QStringLiteral("target.bin")) : QString();
        QVERIFY(writeHeld(target, held));

        QList<float> fractions;
        HTTPFetcher fetcher(host.toStdString(), kPath.toStdString(), target.toStdWString(),
                            [&fractions](std::uint64_t, float fraction, float) { fractions.append(fraction); });
        // The part held is the fetcher's own writing, as an earlier run of it left it.
        if (held > 0) {
            fetcher.written = Platform::fileIdentity(QFile::encodeName(target).toStdString());
            fetcher.validator = kTag.toStdString();
        }
        if (probe)
            fetcher.requestHead();
        QVERIFY(!fetcher.done);
        if (!fetcher.failed)
            QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000));
        QCOMPARE(fetcher.errorCode, code);
        QVERIFY2(QByteArray::fromStdString(fetcher.errorMessage).startsWith(text), fetcher.errorMessage.c_str());
        QCOMPARE(fetcher.failed, code != 0);
        if (!toFile)
            QCOMPARE(QByteArray::fromStdString(fetcher.body()), body);
        if (fileBytes < 0)
            QVERIFY(target.isEmpty() || !QFile::exists(target));
        else
            QVERIFY(PatternData::fileMatches(target, fileBytes));
        if (!fetcher.failed)
            QCOMPARE(fetcher.startCount, std::uint32_t(startCount));
        QStringList requests;
        for (const auto &request : m_server.requests(kPath))
            requests.append(QString::fromLatin1(request.method + ' ' + request.header("Range")));
        QCOMPARE(requests, sent);
        for (const auto &request : m_server.requests(kPath))
            QCOMPARE(request.header("Host"), kLocal);

        // A done fetcher reports again on every call and sends nothing.
        if (!probe || !fetcher.failed) {
            fractions.clear();
            QVERIFY(fetcher.iterate());
            QVERIFY(fetcher.iterate());
            QCOMPARE(fractions, (QList<float>{code ? 0.0f : 1.0f, code ? 0.0f : 1.0f}));
            QCOMPARE(m_server.requests(kPath).size(), sent.size());
        }
    }

    // A transfer cut mid-body ends byte-identical, with a server that honours
    // Range and with one that sends the whole file again. The server tells
    // no validator: the last 4 KiB held are asked for again.
    void resume_data()
    {
        QTest::addColumn<bool>("honourRanges");
        QTest::addColumn<QByteArray>("secondRange");
        QTest::newRow("ranged") << true << QByteArray("bytes=295904-");
        QTest::newRow("range ignored") << false << QByteArray("bytes=295904-");
    }
    void resume()
    {
        QFETCH(bool, honourRanges);
        QFETCH(QByteArray, secondRange);
        constexpr int kSize = 1 << 20;
        m_server.routeSequence(kPath, {HttpFixtureResponse::pattern(kSize),
                                       HttpFixtureResponse::pattern(kSize).closeAfter(300000),
                                       HttpFixtureResponse::pattern(kSize).honourRanges(honourRanges)});
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("big.bin"));
        QList<float> fractions;
        HTTPFetcher fetcher("127.0.0.1", kPath.toStdString(), target.toStdWString(),
                            [&fractions](std::uint64_t, float fraction, float size) {
                                QCOMPARE(size, 1.048576f);
                                fractions.append(fraction);
                            });
        fetcher.requestHead();
        QCOMPARE(fetcher.expectedBytes, std::uint64_t(kSize));
        QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 60000));
        QVERIFY2(!fetcher.failed, fetcher.errorMessage.c_str());
        QCOMPARE(fetcher.startCount, 1u);
        QVERIFY(PatternData::fileMatches(target, kSize));
        QCOMPARE(fractions.last(), 1.0f);
        const auto requests = m_server.requests(kPath);
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests.at(2).header("Range"), secondRange);
    }

    // A start resumes only what the fetcher itself wrote into that very
    // file: a part it did not write, a file that replaced it, one cut
    // shorter or with a second name comes again from byte 0 (the other name
    // keeping its bytes); bytes after its own are cut off.
    void resumesOnlyItsOwnBytes_data()
    {
        QTest::addColumn<QString>("afterwards");
        QTest::addColumn<QByteArray>("range");
        QTest::newRow("its own part") << "" << QByteArray("bytes=999-");
        QTest::newRow("a part it did not write") << "unknown" << QByteArray();
        QTest::newRow("replaced by a copy") << "replaced" << QByteArray();
        QTest::newRow("cut shorter") << "cut" << QByteArray();
        QTest::newRow("grown by another") << "grown" << QByteArray("bytes=999-");
        QTest::newRow("given a second name") << "linked" << QByteArray();
    }
    void resumesOnlyItsOwnBytes()
    {
        QFETCH(QString, afterwards);
        QFETCH(QByteArray, range);
        constexpr int kSize = 5000;
        m_server.route(kPath, HttpFixtureResponse::pattern(kSize).honourRanges().header("ETag", kTag));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("target.bin"));
        const QString other = folder.filePath(QStringLiteral("other.bin"));
        QVERIFY(writeHeld(target, 1000));
        HTTPFetcher fetcher("127.0.0.1", kPath.toStdString(), target.toStdWString(), [](std::uint64_t, float, float) {});
        if (afterwards != QLatin1String("unknown")) {
            fetcher.written = Platform::fileIdentity(QFile::encodeName(target).toStdString());
            fetcher.validator = kTag.toStdString();
        }
        if (afterwards == QLatin1String("replaced")) {
            QVERIFY(writeHeld(other, 1000));
            QVERIFY(std::rename(QFile::encodeName(other).constData(), QFile::encodeName(target).constData()) == 0);
        } else if (afterwards == QLatin1String("cut")) {
            QVERIFY(QFile::resize(target, 500));
        } else if (afterwards == QLatin1String("grown")) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(QByteArray(300, 'x')), qint64(300));
        } else if (afterwards == QLatin1String("linked")) {
            QVERIFY(::link(QFile::encodeName(target).constData(), QFile::encodeName(other).constData()) == 0);
        }
        fetcher.requestHead();
        QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000));
        QVERIFY2(!fetcher.failed, fetcher.errorDetail.c_str());
        QVERIFY(PatternData::fileMatches(target, kSize));
        QCOMPARE(m_server.requests(kPath).last().header("Range"), range);
        if (afterwards == QLatin1String("linked"))
            QVERIFY(PatternData::fileMatches(other, 1000));
    }

    // A part held is resumed only onto the file it was fetched from. The
    // server has another build of the same length at the address by now, its
    // bytes in the 2000 before the cut others, the byte at the cut the same:
    // its ETag or Last-Modified, sent back as If-Range, tells it (the whole
    // new build comes);
    // without either, the last 4 KiB held, asked for again, do. The fetch ends
    // with the new build byte for byte, never the old part and the new rest,
    // and the file's validator is the new build's. A part of the same file
    // goes on from its last byte with a validator, 4 KiB before it without.
    // (Without validators, a change confined to the bytes before those 4 KiB
    // is not seen: no check can see it, and no row pretends otherwise.)
    void resumedOnlyOntoTheSameFile_data()
    {
        QTest::addColumn<QByteArray>("field"); // the validator's header; empty for none
        QTest::addColumn<bool>("newBuild");
        QTest::addColumn<bool>("heedsIfRange");
        QTest::addColumn<bool>("probe"); // requestHead first
        QTest::addColumn<QStringList>("sent"); // method, Range and If-Range of each request
        const QString tag = QString::fromLatin1(validatorOf("ETag", 1));
        const QString date = QString::fromLatin1(validatorOf("Last-Modified", 1));
        QTest::newRow("ETag, same file") << QByteArray("ETag") << false << true << true
                                         << QStringList{"HEAD", "GET bytes=19999- " + tag};
        QTest::newRow("Last-Modified, same file") << QByteArray("Last-Modified") << false << true << true
                                                  << QStringList{"HEAD", "GET bytes=19999- " + date};
        QTest::newRow("no validator, same file") << QByteArray() << false << true << true
                                                 << QStringList{"HEAD", "GET bytes=15904-"};
        QTest::newRow("ETag, new build, probed first") << QByteArray("ETag") << true << true << true
                                                       << QStringList{"HEAD", "GET bytes=19999- " + tag};
        QTest::newRow("ETag, new build after the probe") << QByteArray("ETag") << true << true << false
                                                         << QStringList{"GET bytes=19999- " + tag};
        QTest::newRow("Last-Modified only, new build after the probe")
            << QByteArray("Last-Modified") << true << true << false << QStringList{"GET bytes=19999- " + date};
        QTest::newRow("no validator, new build up to the cut") << QByteArray() << true << true << true
                                                               << QStringList{"HEAD", "GET bytes=15904-", "GET"};
        // A server that answers the range whatever If-Range says: its
        // answer's ETag tells.
        QTest::newRow("ETag, new build, If-Range not heeded") << QByteArray("ETag") << true << false << false
                                                              << QStringList{"GET bytes=19999- " + tag, "GET"};
    }
    void resumedOnlyOntoTheSameFile()
    {
        QFETCH(QByteArray, field);
        QFETCH(bool, newBuild);
        QFETCH(bool, heedsIfRange);
        QFETCH(bool, probe);
        QFETCH(QStringList, sent);
        constexpr int kSize = 64 << 10;
        constexpr int kHeld = 20000;
        const QByteArray oldBuild = PatternData::bytes(0, kSize);
        QByteArray served = oldBuild;
        if (newBuild) {
            for (int at = kHeld - 2000; at < kHeld - 1; ++at)
                served[at] = char(served[at] ^ 0xff);
        }
        const QByteArray servedValidator = validatorOf(field, newBuild ? 2 : 1);
        if (heedsIfRange) {
            HttpFixtureResponse answer = HttpFixtureResponse::ok(served).honourRanges();
            if (!field.isEmpty())
                answer.header(field, servedValidator);
            m_server.route(kPath, answer);
        } else {
            m_server.route(kPath, [served, field, servedValidator](const TestSupport::HttpFixtureRequest &request) {
                const auto range = TestSupport::HttpByteRange::parse(request.header("Range"), served.size());
                if (!range.valid)
                    return HttpFixtureResponse::ok(served).header(field, servedValidator);
                return HttpFixtureResponse::status(206, served.mid(int(range.first)))
                    .header("Content-Range", "bytes " + QByteArray::number(range.first) + '-'
                                                 + QByteArray::number(served.size() - 1) + '/'
                                                 + QByteArray::number(served.size()))
                    .header(field, servedValidator);
            });
        }
        fetchOntoPart(oldBuild.left(kHeld), validatorOf(field, 1), probe, served, servedValidator, sent);
    }

    // Servers whose validators vary without the file changing: the part of
    // the same build still goes on from where it was cut. A part kept with a
    // date, at a server that now gives an ETag beside it; a probe answered
    // by a node of another ETag than the transfer's (behind a load
    // balancer); a server that stamps every answer's Last-Modified anew,
    // which ties no part to its file (its part is compared by the 4 KiB).
    void resumedWhereValidatorsVary_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("kept"); // the part's validator, as an earlier run recorded it
        QTest::addColumn<bool>("probe");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QByteArray>("keptAfter");
        const QByteArray tag = validatorOf("ETag", 1);
        const QByteArray date = validatorOf("Last-Modified", 1);
        QTest::newRow("date kept, ETag added beside it")
            << "ETag added" << date << false << QStringList{"GET bytes=19999- " + QString::fromLatin1(date)} << tag;
        QTest::newRow("probe meets a node of another ETag")
            << "other node's probe" << tag << true << QStringList{"HEAD", "GET bytes=19999- " + QString::fromLatin1(tag)}
            << tag;
        QTest::newRow("dates stamped by each answer")
            << "stamped dates" << QByteArray() << true << QStringList{"HEAD", "GET bytes=15904-"} << QByteArray();
    }
    void resumedWhereValidatorsVary()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, kept);
        QFETCH(bool, probe);
        QFETCH(QStringList, sent);
        QFETCH(QByteArray, keptAfter);
        constexpr int kSize = 64 << 10;
        constexpr int kHeld = 20000;
        const QByteArray build = PatternData::bytes(0, kSize);
        auto answers = std::make_shared<std::atomic<int>>(0);
        m_server.route(kPath, [build, server, answers](const TestSupport::HttpFixtureRequest &request) {
            HttpFixtureResponse answer = HttpFixtureResponse::ok(build).honourRanges();
            if (server == QLatin1String("ETag added")) {
                answer.header("ETag", validatorOf("ETag", 1)).header("Last-Modified", validatorOf("Last-Modified", 1));
            } else if (server == QLatin1String("other node's probe")) {
                answer.header("ETag", request.method == "HEAD" ? QByteArray("\"node-2\"") : validatorOf("ETag", 1));
            } else {
                const QByteArray now = "Tue, 15 Dec 2026 10:00:" + QByteArray::number(10 + ++*answers) + " GMT";
                answer.header("Last-Modified", now).header("Date", now);
            }
            return answer;
        });
        fetchOntoPart(build.left(kHeld), kept, probe, build, keptAfter, sent);
    }

    // Another program cuts the file short, gives it a second name or puts
    // its own file in its place while it is written: the start fails, never
    // ending with other bytes, a file put in its place stays as it was, and
    // the next start fetches it whole.
    void targetChangedWhileWritten_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("cut short") << "cut";
        QTest::newRow("given a second name") << "linked";
        QTest::newRow("replaced") << "replaced";
    }
    void targetChangedWhileWritten()
    {
        QFETCH(QString, change);
        constexpr int kSize = 2 << 20;
        m_server.route(kPath, HttpFixtureResponse::pattern(kSize).honourRanges().pace(64 << 10, 50));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("target.bin"));
        const QString other = folder.filePath(QStringLiteral("other.bin"));
        HTTPFetcher fetcher("127.0.0.1", kPath.toStdString(), target.toStdWString(), [](std::uint64_t, float, float) {});
        fetcher.requestHead();
        bool changed = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (!changed && QFileInfo(target).size() >= 256 * 1024) {
                    changed = true;
                    if (change == QLatin1String("cut"))
                        QFile::resize(target, 1000);
                    else if (change == QLatin1String("linked"))
                        ::link(QFile::encodeName(target).constData(), QFile::encodeName(other).constData());
                    else if (writeOther(other))
                        std::rename(QFile::encodeName(other).constData(), QFile::encodeName(target).constData());
                }
                return fetcher.iterate();
            },
            60000));
        QVERIFY(changed);
        QVERIFY(fetcher.failed);
        QCOMPARE(QByteArray::fromStdString(fetcher.errorDetail),
                 QByteArray("the file was changed by another program while it was written"));
        if (change == QLatin1String("replaced"))
            QCOMPARE(readAll(target), kOtherBytes);
        else
            QVERIFY(!QFile::exists(target));

        m_server.clearRequests();
        fetcher.reset(true);
        fetcher.skip = 0;
        QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 60000));
        QVERIFY2(!fetcher.failed, fetcher.errorDetail.c_str());
        QVERIFY(PatternData::fileMatches(target, kSize));
        QCOMPARE(m_server.requests(kPath).last().header("Range"), QByteArray());
    }

    // The body goes from the socket straight to the reader: bytes a reader
    // has not taken when the answer ends stay readable, whole or cut short.
    void channelKeepsUnreadBody_data()
    {
        QTest::addColumn<int>("sentBytes");
        QTest::newRow("whole answer") << 200000;
        QTest::newRow("cut mid-body") << 150000;
    }
    void channelKeepsUnreadBody()
    {
        QFETCH(int, sentBytes);
        // More than comes with the head, less than the socket's read buffer.
        constexpr int kSize = 200000;
        m_server.route(kPath, HttpFixtureResponse::pattern(kSize).closeAfter(sentBytes));
        HttpChannel channel;
        bool ended = false;
        bool endedWithError = true;
        connect(&channel, &HttpChannel::done, this, [&](bool error) {
            ended = true;
            endedWithError = error;
        });
        channel.request("GET", "127.0.0.1", kPath.toStdString(), QByteArray(), false);
        QVERIFY(QTest::qWaitFor([&ended] { return ended; }, 20000));
        QVERIFY(!endedWithError);
        QCOMPARE(channel.bytesAvailable(), qint64(sentBytes));
        QByteArray body(kSize, '\0');
        QCOMPARE(channel.read(body.data(), kSize), qint64(sentBytes));
        body.truncate(sentBytes);
        QCOMPARE(body, PatternData::bytes(0, sentBytes));
        QCOMPARE(channel.bytesAvailable(), qint64(0));
    }

    // A Location holding a blank or a control byte goes out percent-encoded:
    // it never splits the request line nor adds a header line.
    void redirectSentEncoded()
    {
        m_server.route(kPath, HttpFixtureResponse::redirect("/moved x\rX-Injected: yes"));
        m_server.route(QStringLiteral("/moved%20x%0DX-Injected:%20yes"), HttpFixtureResponse::ok("abc"));
        HTTPFetcher fetcher(kLocal.toStdString(), kPath.toStdString(), std::wstring(),
                            [](std::uint64_t, float, float) {});
        QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000));
        QVERIFY2(!fetcher.failed, fetcher.errorDetail.c_str());
        QCOMPARE(QByteArray::fromStdString(fetcher.body()), QByteArray("abc"));
        for (const auto &request : m_server.requests())
            QVERIFY(!request.hasHeader("X-Injected"));
    }

    // Fetchers that share a connection pool make their probes on one
    // connection and their transfers on another. A server that answers one
    // request per connection and,
    // without a word, closes it when the next request comes: that request
    // goes again on a fresh connection and succeeds.
    void keptConnections_data()
    {
        QTest::addColumn<bool>("oneAnswerPerConnection");
        QTest::newRow("kept open") << false;
        QTest::newRow("closed at the next request") << true;
    }
    void keptConnections()
    {
        QFETCH(bool, oneAnswerPerConnection);
        QTcpServer server;
        // Beside the fixture's port 80, on another loopback address.
        QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2")), 80));
        int connections = 0;
        int requests = 0;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            ++connections;
            auto answered = std::make_shared<int>(0);
            connect(socket, &QTcpSocket::readyRead, socket, [socket, answered, oneAnswerPerConnection, &requests] {
                const QByteArray received = socket->readAll();
                const int heads = received.count("\r\n\r\n");
                for (int i = 0; i < heads; ++i) {
                    if (oneAnswerPerConnection && *answered > 0) {
                        socket->abort();
                        return;
                    }
                    ++*answered;
                    ++requests;
                    socket->write(answerHead(received, 3));
                    if (!received.startsWith("HEAD"))
                        socket->write("abc");
                }
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
        const auto connectionsKept = std::make_shared<HttpConnectionPool>();
        for (int fetch = 0; fetch < 3; ++fetch) {
            HTTPFetcher fetcher("127.0.0.2", kPath.toStdString(), std::wstring(), [](std::uint64_t, float, float) {},
                                false, connectionsKept);
            fetcher.requestHead();
            QCOMPARE(fetcher.expectedBytes, std::uint64_t(3));
            QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000));
            QVERIFY2(!fetcher.failed, fetcher.errorDetail.c_str());
            QCOMPARE(fetcher.startCount, std::uint32_t(1));
            QCOMPARE(QByteArray::fromStdString(fetcher.body()), QByteArray("abc"));
        }
        QCOMPARE(requests, 6);
        QCOMPARE(connections, oneAnswerPerConnection ? 6 : 2);
    }

    // A server that sends an answer nobody asked for on a connection that
    // served a HEAD, right before its answer to the next request there: a
    // probe may take it for its own (a wrong size), a transfer never sees
    // it. The file of the wrong size is not done at another length: its
    // start fails, and every other file holds the transfer's own bytes. The
    // host's probes keep no connection after that: the later probes get
    // their own answers.
    void strayAnswerAfterAProbe()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.4")), 80));
        int connections = 0;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            ++connections;
            auto afterHead = std::make_shared<bool>(false);
            connect(socket, &QTcpSocket::readyRead, socket, [socket, afterHead] {
                const QByteArray received = socket->readAll();
                for (int i = 0; i < received.count("\r\n\r\n"); ++i) {
                    if (*afterHead)
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nxyzzy");
                    *afterHead = received.startsWith("HEAD");
                    socket->write(answerHead(received, 3) + (*afterHead ? "" : "abc"));
                }
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto connectionsKept = std::make_shared<HttpConnectionPool>();
        QList<std::uint64_t> probed;
        for (int fetch = 0; fetch < 4; ++fetch) {
            const QString target = folder.filePath(QStringLiteral("f%1.bin").arg(fetch));
            HTTPFetcher fetcher("127.0.0.4", kPath.toStdString(), target.toStdWString(),
                                [](std::uint64_t, float, float) {}, false, connectionsKept);
            fetcher.requestHead();
            probed.append(fetcher.expectedBytes);
            QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000));
            if (fetcher.expectedBytes != 3) {
                QVERIFY(fetcher.failed);
                QCOMPARE(fetcher.errorDetail, std::string("an answer of 3 bytes for a file of 5 bytes"));
                QVERIFY(!QFile::exists(target));
                continue;
            }
            QVERIFY2(!fetcher.failed, fetcher.errorDetail.c_str());
            QCOMPARE(fetcher.expectedBytes, std::uint64_t(3));
            QFile written(target);
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll(), QByteArray("abc"));
        }
        // The second probe took the stray answer; each later probe opened a
        // connection of its own. The transfers share one, but for the one
        // that failed: its connection went with it.
        QCOMPARE(probed, (QList<std::uint64_t>{3, 5, 3, 3}));
        QCOMPARE(connections, 3 + 2);
    }

    // Bytes a server sends after a probe's answer, unasked for, that wait in
    // the system's buffers when the next probe comes: the kept connection is
    // not taken, the probe goes on a fresh one and gets its own answer.
    void keptConnectionWithBytesWaiting()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.3")), 80));
        QList<QTcpSocket *> accepted;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            const QByteArray length = accepted.isEmpty() ? "3" : "4";
            accepted.append(socket);
            connect(socket, &QTcpSocket::readyRead, socket, [socket, length] {
                if (socket->readAll().contains("\r\n\r\n"))
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n");
            });
        });
        const auto connectionsKept = std::make_shared<HttpConnectionPool>();
        HTTPFetcher first("127.0.0.3", kPath.toStdString(), std::wstring(), [](std::uint64_t, float, float) {}, false,
                          connectionsKept);
        first.requestHead();
        QCOMPARE(first.expectedBytes, std::uint64_t(3));
        QCOMPARE(accepted.size(), 1);
        // On loopback the bytes are in the client's buffers once written;
        // no event runs before the next probe takes a connection.
        accepted.first()->write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n");
        QVERIFY(accepted.first()->flush());

        HTTPFetcher second("127.0.0.3", kPath.toStdString(), std::wstring(), [](std::uint64_t, float, float) {}, false,
                           connectionsKept);
        second.requestHead();
        QCOMPARE(second.expectedBytes, std::uint64_t(4));
        QCOMPARE(accepted.size(), 2);
    }

    // A transfer's kept connection that holds something else than the next
    // answer, as a server that sends bytes unasked leaves it: the transfer
    // ends with its own bytes, on a fresh connection. Bytes that came while
    // the connection was idle drop it before the request; a head that does
    // not parse, or bytes after the body (the answer read was sent unasked,
    // its own follows), send the request again on a fresh connection, within
    // the same start.
    void keptTransferConnection_data()
    {
        QTest::addColumn<QByteArray>("beforeSecondAnswer"); // on the kept connection
        QTest::addColumn<bool>("whileIdle"); // sent before the second request comes
        QTest::addColumn<int>("secondStarts");
        const QByteArray strayAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nxxxxx";
        const QByteArray strayPart = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5\r\n"
                                     "Content-Length: 5\r\n\r\nxxxxx";
        QTest::newRow("answer while idle") << strayAnswer << true << 1;
        QTest::newRow("no status line") << QByteArray("garbage\r\n\r\n") << false << 1;
        // The transfer asked for a range: a whole answer is not its own.
        QTest::newRow("whole answer before its own") << strayAnswer << false << 1;
        // Sent again on a fresh connection within the same start.
        QTest::newRow("partial answer of the same length before its own") << strayPart << false << 1;
    }
    void keptTransferConnection()
    {
        QFETCH(QByteArray, beforeSecondAnswer);
        QFETCH(bool, whileIdle);
        QFETCH(int, secondStarts);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.5")), 80));
        QList<QTcpSocket *> accepted;
        int answered = 0;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            accepted.append(socket);
            const bool first = accepted.size() == 1;
            connect(socket, &QTcpSocket::readyRead, socket, [socket, first, whileIdle, beforeSecondAnswer, &answered] {
                const QByteArray received = socket->readAll();
                for (int i = 0; i < received.count("\r\n\r\n"); ++i) {
                    ++answered;
                    if (first && answered == 2 && !whileIdle)
                        socket->write(beforeSecondAnswer);
                    socket->write(answerHead(received, 5) + QByteArray::number(answered * 11111));
                }
            });
        });
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto connectionsKept = std::make_shared<HttpConnectionPool>();
        const auto fetch = [&](const QString &name, std::uint32_t starts) {
            const QString target = folder.filePath(name);
            HTTPFetcher fetcher("127.0.0.5", kPath.toStdString(), target.toStdWString(),
                                [](std::uint64_t, float, float) {}, false, connectionsKept);
            fetcher.expectedBytes = 5;
            QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000));
            QVERIFY2(!fetcher.failed, fetcher.errorDetail.c_str());
            QCOMPARE(fetcher.startCount, starts);
            QCOMPARE(readAll(target), QByteArray::number(answered * 11111));
        };
        fetch(QStringLiteral("first.bin"), 1);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(accepted.size(), 1);
        if (whileIdle) {
            accepted.first()->write(beforeSecondAnswer);
            QVERIFY(accepted.first()->flush());
        }
        fetch(QStringLiteral("second.bin"), std::uint32_t(secondStarts));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(accepted.size(), 2);
    }

    // An owner that deletes the fetcher from inside its progress callback:
    // the callback's own state lives until the callback returns.
    void deletedFromCallback()
    {
        m_server.route(kPath, HttpFixtureResponse::pattern(1 << 20));
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("owner.bin"));
        static HTTPFetcher *fetcher = nullptr;
        static int calls = 0;
        static std::weak_ptr<int> closureState;
        static bool stateOutlivedDelete = false;
        calls = 0;
        auto state = std::make_shared<int>(0);
        closureState = state;
        fetcher = new HTTPFetcher("127.0.0.1", kPath.toStdString(), target.toStdWString(),
                                  [state](std::uint64_t, float, float) {
                                      ++calls;
                                      delete fetcher;
                                      fetcher = nullptr;
                                      stateOutlivedDelete = !closureState.expired();
                                  });
        state.reset();
        QVERIFY(QTest::qWaitFor([] { return !fetcher || fetcher->iterate(); }, 20000));
        QVERIFY(!fetcher);
        QCOMPARE(calls, 1);
        QVERIFY(stateOutlivedDelete);
        // Whatever of the answer still comes reaches nothing.
        QTest::qWait(100);
        QCOMPARE(calls, 1);
        QVERIFY(QFileInfo(target).size() > 0);
    }

    // Hostile paces end each request at its limit (shortened here: 1 s for
    // the head, 1 KiB in 1 s for the body) as a transport failure that keeps
    // what is held, however the server trickles; a steady 100 KiB/s runs
    // past both limits to its end.
    void hostileServer_data()
    {
        QTest::addColumn<HttpFixtureResponse>("answer");
        QTest::addColumn<bool>("secure"); // to a listener that never answers TLS
        QTest::addColumn<int>("fileBytes"); // -1: absent
        QTest::addColumn<bool>("completes");
        QTest::newRow("no answer") << HttpFixtureResponse::pattern(5000).delay(600000) << false << -1 << false;
        QTest::newRow("head, then silence") << HttpFixtureResponse::pattern(5000).stallAfterHeaders() << false << -1
                                            << false;
        QTest::newRow("head one byte a second") << HttpFixtureResponse::pattern(5000).paceHead(1, 1000) << false << -1
                                                << false;
        QTest::newRow("head 3 bytes a 100 ms") << HttpFixtureResponse::pattern(5000).paceHead(3, 100) << false << -1
                                                << false;
        QTest::newRow("body one byte a second") << HttpFixtureResponse::pattern(5000).pace(1, 1000) << false << 1
                                                << false;
        QTest::newRow("body one byte per 5 s") << HttpFixtureResponse::pattern(5000).pace(1, 5000) << false << 0
                                               << false;
        QTest::newRow("body 500 bytes a second") << HttpFixtureResponse::pattern(50000).pace(50, 100) << false
                                                 << 300 << false;
        QTest::newRow("TLS accepted, no handshake") << HttpFixtureResponse() << true << -1 << false;
        QTest::newRow("100 KiB/s") << HttpFixtureResponse::pattern(300 * 1024).pace(10 * 1024, 100) << false
                                   << 300 * 1024 << true;
    }
    void hostileServer()
    {
        QFETCH(HttpFixtureResponse, answer);
        QFETCH(bool, secure);
        QFETCH(int, fileBytes);
        QFETCH(bool, completes);
        m_server.route(kPath, answer);
        QTcpServer silentTls;
        if (secure)
            QVERIFY(silentTls.listen(QHostAddress::LocalHost, 443));
        qputenv("VLX_TEST_FETCH_LIMITS_MS", "1000,1000");
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("slow.bin"));
        HTTPFetcher fetcher("127.0.0.1", kPath.toStdString(), target.toStdWString(), [](std::uint64_t, float, float) {},
                            secure);
        qunsetenv("VLX_TEST_FETCH_LIMITS_MS");
        QElapsedTimer clock;
        clock.start();
        QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 15000));
        QCOMPARE(fetcher.failed, !completes);
        if (completes) {
            QVERIFY(clock.elapsed() >= 2000);
        } else {
            QCOMPARE(fetcher.errorMessage, std::string("HTTP done returned an error"));
            // At the limit, not at once, and not later than a trickle allows.
            QVERIFY(clock.elapsed() >= 900);
            QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        }
        if (fileBytes < 0)
            QVERIFY(!QFile::exists(target));
        else if (fileBytes > 0 && !completes)
            QVERIFY(QFileInfo(target).size() >= fileBytes && PatternData::fileMatches(target, QFileInfo(target).size()));
        else if (completes)
            QVERIFY(PatternData::fileMatches(target, fileBytes));
    }

    // An answer with "Transfer-Encoding: chunked" whose Content-Length is
    // the length of the framed body: no fetcher keeps the framing as the
    // file's bytes or the memory body; each fails the fetch.
    void transferEncodingNeverStored_data()
    {
        QTest::addColumn<QString>("fetcher");
        QTest::addColumn<bool>("toFile");
        QTest::addColumn<QByteArray>("text");
        const QByteArray refused = "Transfer-Encoding field in response";
        QTest::newRow("HTTPFetcher, file") << "HTTPFetcher" << true << refused;
        QTest::newRow("HTTPFetcher, memory") << "HTTPFetcher" << false << refused;
        QTest::newRow("WinHTTPFetcher, file") << "WinHTTPFetcher" << true << QByteArray("12150");
        QTest::newRow("WinHTTPFetcher, memory") << "WinHTTPFetcher" << false << QByteArray("12150");
    }
    void transferEncodingNeverStored()
    {
        QFETCH(QString, fetcher);
        QFETCH(bool, toFile);
        QFETCH(QByteArray, text);
        constexpr int kChunkBytes = 16;
        const QByteArray body = PatternData::bytes(0, 100);
        QByteArray framed;
        for (int at = 0; at < body.size(); at += kChunkBytes)
            framed += QByteArray::number(qMin(kChunkBytes, body.size() - at), 16) + "\r\n"
                      + body.mid(at, kChunkBytes) + "\r\n";
        framed += "0\r\n\r\n";
        m_server.route(kPath, HttpFixtureResponse::ok(body)
                                  .chunked(kChunkBytes)
                                  .header("Content-Length", QByteArray::number(framed.size()))
                                  .closeWhenDone());
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = toFile ? folder.filePath(QStringLiteral("target.bin")) : QString();
        QByteArray failure;
        QByteArray kept;
        if (fetcher == "HTTPFetcher") {
            HTTPFetcher http(kLocal.toStdString(), kPath.toStdString(), target.toStdWString(),
                             [](std::uint64_t, float, float) {});
            QVERIFY(QTest::qWaitFor([&http] { return http.iterate(); }, 20000));
            QVERIFY(http.failed);
            failure = QByteArray::fromStdString(http.errorMessage);
            kept = QByteArray::fromStdString(http.body());
        } else {
            try {
                WinHTTPFetcher win(kLocal.toStdString(), kPath.toStdString(), target.toStdString(),
                                   [](std::uint64_t, float, float) {});
                for (int step = 0; toFile && !win.iterate() && step < 100000; ++step) {
                }
                kept = QByteArray::fromStdString(win.data);
            } catch (const MyException &exception) {
                failure = QByteArray::fromStdString(exception.message);
            }
        }
        QCOMPARE(failure, text);
        QCOMPARE(kept, QByteArray());
        if (toFile)
            QVERIFY(!QFile::exists(target) || QFileInfo(target).size() == 0);
    }

    // Over TLS against the test CA; an https fetch never steps down to http.
    void tls()
    {
        TestSupport::TestCertificates certificates;
        QVERIFY2(certificates.create(), qPrintable(certificates.errorText()));
        certificates.trustCaByDefault();
        HttpFixtureServer secureServer;
        secureServer.setTlsIdentity(certificates.leaf());
        QVERIFY(secureServer.listen(HttpFixtureServer::Thread::Own, 443));
        secureServer.route(kPath, HttpFixtureResponse::redirect("/g"));
        secureServer.route(QStringLiteral("/g"), HttpFixtureResponse::ok("secret"));
        secureServer.route(QStringLiteral("/down"), HttpFixtureResponse::redirect("http://127.0.0.1/f"));
        m_server.route(kPath, HttpFixtureResponse::ok("plain"));

        const auto fetch = [](const std::string &path, bool secure, std::string &body) {
            HTTPFetcher fetcher("127.0.0.1", path, std::wstring(), [](std::uint64_t, float, float) {}, secure);
            if (!QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000))
                return std::string("still running");
            body = fetcher.failed ? std::string() : fetcher.body();
            return fetcher.errorMessage;
        };
        std::string body;
        QCOMPARE(fetch("/f", true, body), std::string());
        QCOMPARE(body, std::string("secret"));
        QCOMPARE(fetch("/down", true, body), std::string("Rejection from server"));
        QVERIFY(m_server.requests(kPath).isEmpty());
        QCOMPARE(fetch("/f", false, body), std::string());
        QCOMPARE(body, std::string("plain"));

        // A certificate the CA did not sign is refused.
        secureServer.close();
        HttpFixtureServer untrusted;
        untrusted.setTlsIdentity(certificates.selfSigned());
        QVERIFY(untrusted.listen(HttpFixtureServer::Thread::Own, 443));
        untrusted.route(QStringLiteral("/g"), HttpFixtureResponse::ok("secret"));
        QCOMPARE(fetch("/g", true, body), std::string("HTTP done returned an error"));
        QVERIFY(untrusted.requests().isEmpty());
    }

private:
    // As an earlier run left it: `part`, and `kept`, what identified its
    // file. Fetched onto it, after a probe where asked, it must end as
    // `expected`, with `validatorAfter`, having sent the requests `sent`
    // (requestLines).
    void fetchOntoPart(const QByteArray &part, const QByteArray &kept, bool probe, const QByteArray &expected,
                       const QByteArray &validatorAfter, const QStringList &sent)
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("build.bin"));
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(part), qint64(part.size()));
        }
        HTTPFetcher fetcher("127.0.0.1", kPath.toStdString(), target.toStdWString(), [](std::uint64_t, float, float) {});
        fetcher.written = Platform::fileIdentity(QFile::encodeName(target).toStdString());
        fetcher.validator = kept.toStdString();
        if (probe)
            fetcher.requestHead();
        QVERIFY(QTest::qWaitFor([&fetcher] { return fetcher.iterate(); }, 20000));
        QVERIFY2(!fetcher.failed, fetcher.errorDetail.c_str());
        QVERIFY(readAll(target) == expected);
        QCOMPARE(QByteArray::fromStdString(fetcher.validator), validatorAfter);
        QCOMPARE(requestLines(m_server.requests(kPath)), sent);
    }

    HttpFixtureServer m_server;
};

QTEST_GUILESS_MAIN(HTTPFetcherTest)
#include "tst_httpfetcher.moc"
