#include "core/GlobalStatus.h"
#include "download/DownloadHttp.h"
#include "platform/ProgramIdentity.h"
#include "platform/RangeValidator.h"
#include "settings/Settings.h"
#include "support/base/TestPrograms.h"
#include "support/http/HttpFixtureGate.h"
#include "support/http/HttpFixtureServer.h"
#include "support/http/PatternData.h"
#include "support/http/TestCertificates.h"
#include "support/logs/LogCapture.h"

#include <QAbstractEventDispatcher>
#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

// By default the watchdog never fires within a test: a loaded machine may
// leave any transfer quiet for a while.
struct Pace
{
    int quietTicks = 1000000;
    std::chrono::milliseconds redirectDelay = 20ms;
    std::chrono::milliseconds tick = 10ms;
};

// A tick that never comes by itself: the test sends each one (tick()), with
// the product's count of quiet ticks.
Pace manualTicks()
{
    Pace pace;
    pace.quietTicks = 0;
    pace.tick = 1000s;
    return pace;
}

// For the tests about the watchdog: a second without a byte pauses.
Pace withWatchdog()
{
    Pace pace;
    pace.quietTicks = 100;
    return pace;
}

// A download with the pace shortened, so that the watchdog, the automatic
// resumption and the step after a redirect happen within a test.
class FastDownloadHttp final : public DownloadHttp
{
public:
    FastDownloadHttp(const QString &url, const QString &folder, Pace pace = Pace())
        : DownloadHttp(url, QString(), timing(pace)), m_tick(pace.tick)
    {
        overrideDownloadDir(folder);
    }

    // A size known before the first request, as a caller that knows it gives.
    void presetSize(qint64 size) { m_size = size; }
    // As the repository does for a download it holds.
    void registerActivity() { m_statusProcessId = GlobalStatus::instance().addProcess("Download"); }
    std::chrono::milliseconds tickInterval() const { return m_tick; }
    static std::chrono::milliseconds productTick() { return Timing().tick; }

private:
    const std::chrono::milliseconds m_tick;

    static Timing timing(Pace pace)
    {
        Timing fast;
        fast.tick = pace.tick;
        if (pace.quietTicks > 0)
            fast.quietTicks = pace.quietTicks;
        fast.autoResumeDelay = 150ms;
        fast.redirectDelay = pace.redirectDelay;
        return fast;
    }
};

// What a download reported, in order: "started", "paused", "resumed", "done",
// "failed", "aborted", "error:<message>".
class Recorder final : public QObject
{
public:
    explicit Recorder(Download *download) { follow(download); }

    // Records a later download too (one made anew, as by a later run).
    void follow(Download *download)
    {
        const auto note = [this](const QString &event) { return [this, event] { events << event; }; };
        connect(download, &Download::downloadStarted, this, note(QStringLiteral("started")));
        connect(download, &Download::downloadPaused, this, note(QStringLiteral("paused")));
        connect(download, &Download::downloadResumed, this, note(QStringLiteral("resumed")));
        connect(download, &Download::downloadDone, this, note(QStringLiteral("done")));
        connect(download, &Download::downloadFailed, this, note(QStringLiteral("failed")));
        connect(download, &Download::downloadAborted, this, note(QStringLiteral("aborted")));
        connect(download, &Download::error, this,
                [this](const QString &message) { events << QStringLiteral("error:") + message; });
    }

    int count(const QString &event) const { return events.count(event); }
    QStringList errors() const { return events.filter(QRegularExpression(QStringLiteral("^error:"))); }

    QStringList events;
};

bool waitForEnd(Download &download, int timeoutMs = 15000)
{
    QElapsedTimer clock;
    clock.start();
    while (!download.isDownloaded() && !download.isFailed() && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    QCoreApplication::processEvents();
    return download.isDownloaded() || download.isFailed();
}

bool waitForBytes(Download &download, qint64 bytes)
{
    QElapsedTimer clock;
    clock.start();
    while (download.getDownloadedBytes() < bytes && clock.elapsed() < 15000)
        QTest::qWait(1);
    return download.getDownloadedBytes() >= bytes;
}

// The download's tick timer: the one timer registered on the download itself;
// 0 while no request runs.
int tickTimerId(QObject &download)
{
    const QList<QAbstractEventDispatcher::TimerInfo> timers =
        QAbstractEventDispatcher::instance()->registeredTimers(&download);
    return timers.size() == 1 ? timers.first().timerId : 0;
}

// The interval of the download's tick timer, 0 while none runs.
int tickTimerInterval(QObject &download)
{
    const QList<QAbstractEventDispatcher::TimerInfo> timers =
        QAbstractEventDispatcher::instance()->registeredTimers(&download);
    return timers.size() == 1 ? timers.first().interval : 0;
}

// Delivers ticks now, as the timer would; false when no tick timer runs.
bool tick(QObject &download, int count = 1)
{
    for (int i = 0; i < count; ++i) {
        const int id = tickTimerId(download);
        if (id == 0)
            return false;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(&download, &event);
    }
    return true;
}

QByteArray expectedAuthorization()
{
    Settings *settings = Settings::instance();
    return "Basic "
        + (settings->getHttpAuthUser() + QLatin1Char(':') + settings->getHttpAuthPassword()).toUtf8().toBase64();
}

constexpr qint64 fileSize = 600000;

// Slow enough that a test can pause in the middle.
HttpFixtureResponse pacedFile(qint64 size = fileSize)
{
    return HttpFixtureResponse::pattern(size).pace(16384, 10);
}

// The Content-Range of the bytes from `first` to the end of a file of `total`.
QByteArray rangeToTheEnd(qint64 first, qint64 total)
{
    return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(total - 1) + '/'
        + QByteArray::number(total);
}

// The bytes before the cut that a resumption asks for again, with and
// without a validator of the file kept with the part.
constexpr qint64 validatedOverlap = Platform::RangeValidator::overlap(true);
constexpr qint64 blindOverlap = Platform::RangeValidator::overlap(false);

// The Range of a request from `first` to the end.
QByteArray rangeFrom(qint64 first)
{
    return "bytes=" + QByteArray::number(first) + '-';
}

// An answer of 206 with a body and Content-Range of the test's choice.
HttpFixtureResponse partialAnswer(qint64 first, qint64 total)
{
    return HttpFixtureResponse::status(206, PatternData::bytes(first, total - first))
        .header("Content-Range", rangeToTheEnd(first, total));
}

// One kind of validator a server gives its file, with its value for the
// build first served and for the next one; no header for a server without.
struct Validator
{
    QByteArray header;
    QByteArray first;
    QByteArray next;
};

Validator validatorKind(const QString &name)
{
    if (name == QLatin1String("ETag"))
        return {"ETag", "\"build-1\"", "\"build-2\""};
    if (name == QLatin1String("Last-Modified"))
        return {"Last-Modified", "Mon, 14 Dec 2026 10:00:00 GMT", "Thu, 17 Dec 2026 10:00:00 GMT"};
    return {};
}

// A build of the file as a server gives it: ranges honoured, with its
// validator where the server has one.
HttpFixtureResponse served(const QByteArray &body, const QByteArray &header, const QByteArray &validator)
{
    HttpFixtureResponse answer = HttpFixtureResponse::ok(body).honourRanges();
    if (!header.isEmpty())
        answer.header(header, validator);
    return answer;
}

// The next build of the file of `fileSize` pattern bytes, which a part of
// `cut` bytes of the first was left from.
QByteArray nextBuild(const QString &change, qint64 cut)
{
    QByteArray bytes = PatternData::bytes(0, fileSize);
    const auto flip = [&bytes](qint64 from, qint64 to) {
        for (qint64 i = from; i < to; ++i)
            bytes[int(i)] = char(~bytes.at(int(i)));
    };
    if (change == QLatin1String("header")) {
        flip(0, 64);
    } else if (change == QLatin1String("new bytes")) {
        flip(0, fileSize);
    } else {
        // From 2 KiB before the cut on, but the last byte held, the one a
        // resumption used to ask for again.
        flip(cut - 2048, cut - 1);
        flip(cut, fileSize);
        if (change == QLatin1String("longer"))
            bytes += PatternData::bytes(fileSize, 1000);
    }
    return bytes;
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestDownloadHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void newDownloadQueries();
    void pauseAndResume_data();
    void pauseAndResume();
    void startWithPartialFile_data();
    void startWithPartialFile();
    void partialFileNotContinued_data();
    void partialFileNotContinued();
    void fileChangedBetweenTries_data();
    void fileChangedBetweenTries();
    void sameFileResumed_data();
    void sameFileResumed();
    void resumedWhereValidatorsVary_data();
    void resumedWhereValidatorsVary();
    void singleRequest_data();
    void singleRequest();
    void watchdogPausesAndResumes();
    void watchdogCountsQuietTicks();
    void watchdogLeavesResumptionOfPauseHandler();
    void hostileServer_data();
    void hostileServer();
    void tickReports();
    void productTickPace();
    void pauseThreshold_data();
    void pauseThreshold();
    void redirects_data();
    void redirects();
    void redirectFromHttpsToHttpRefused();
    void stalledRedirectAnswerGivesOneContinuation();
    void endings_data();
    void endings();
    void reserveHoldsTheRest();
    void failedWriteFails();
    void notEnoughDiskSpaceAtStart();
    void linkInPlaceOfOwnFile_data();
    void linkInPlaceOfOwnFile();
    void secondNameOfOwnFile_data();
    void secondNameOfOwnFile();
    void diskSpaceOfSmallFileSystem_data();
    void diskSpaceOfSmallFileSystem();
    void diskFilledMidDownload();
    void httpsStaysHttps();

private:
    QString partialPath(const QString &name = QStringLiteral("file.bin")) const
    {
        return m_folder->filePath(name + QStringLiteral(".tmp"));
    }
    QString reservePath(const QString &name = QStringLiteral("file.bin")) const
    {
        return m_folder->filePath(name + QStringLiteral(".reserve"));
    }
    QString address(const QString &path = QStringLiteral("/files/file.bin")) const
    {
        return m_server->url(path).toString();
    }
    // Starts a download of the address and waits until it has begun to receive.
    void startAndReceive(FastDownloadHttp &download, qint64 bytes);
    // Cuts a download (with manual ticks) that holds the bytes before its
    // answer's gate, and goes on: "pause" and "stall" (the watchdog's pause,
    // then its automatic resumption) in the same download, "kill" in a new
    // one, as a later run of the client, the first gone (paused, then
    // destroyed: what a quit or a kill leaves on disk).
    void cutAndGoOn(std::unique_ptr<FastDownloadHttp> &download, const QString &cut, Recorder &recorder);

    std::unique_ptr<HttpFixtureServer> m_server;
    std::unique_ptr<QTemporaryDir> m_folder;
};

void TestDownloadHttp::initTestCase()
{
    Platform::ProgramIdentity::apply();
}

void TestDownloadHttp::init()
{
    m_server = std::make_unique<HttpFixtureServer>();
    QVERIFY(m_server->listen());
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
}

void TestDownloadHttp::cleanup()
{
    m_server.reset();
    m_folder.reset();
}

void TestDownloadHttp::startAndReceive(FastDownloadHttp &download, qint64 bytes)
{
    download.start();
    QVERIFY(waitForBytes(download, bytes));
    QVERIFY(download.isDownloading());
}

void TestDownloadHttp::cutAndGoOn(std::unique_ptr<FastDownloadHttp> &download, const QString &cut,
                                  Recorder &recorder)
{
    if (cut == QLatin1String("stall")) {
        QVERIFY(tick(*download, 242));
        QVERIFY(download->isPaused());
        return;
    }
    download->pause(QStringLiteral("FrontEnd"));
    QVERIFY(download->isPaused());
    if (cut == QLatin1String("pause")) {
        download->resume();
        return;
    }
    download = std::make_unique<FastDownloadHttp>(address(), m_folder->path(), manualTicks());
    recorder.follow(download.get());
    download->start();
}

void TestDownloadHttp::newDownloadQueries()
{
    FastDownloadHttp download(address(), m_folder->path());
    Recorder recorder(&download);
    QCOMPARE(download.getDownloadType(), Download::HTTP);
    Download::Type type = Download::UNSET;
    QVERIFY(QMetaObject::invokeMethod(&download, "getDownloadType", Q_RETURN_ARG(Download::Type, type)));
    QCOMPARE(int(type), 1);
    QCOMPARE(download.getP2PRatio(), 0.0f);
    QVERIFY(download.initDownload());
    // Nothing has been reserved yet: there is no partial file to continue.
    QVERIFY(!download.isResumable());
    QCOMPARE(download.getUrl(), address());

    // Without a request, aborting ends nothing, however often.
    download.abort();
    download.abort();
    QCOMPARE(recorder.events, (QStringList{"aborted", "aborted"}));
    QVERIFY(QDir(m_folder->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(m_server->requests().isEmpty());
}

void TestDownloadHttp::pauseAndResume_data()
{
    QTest::addColumn<HttpFixtureResponse>("second");
    QTest::addColumn<bool>("completes");
    QTest::newRow("range honoured") << pacedFile().honourRanges() << true;
    QTest::newRow("range ignored, whole file again") << HttpFixtureResponse::pattern(fileSize) << true;
    // Bytes that would land at the wrong place or belong to another file.
    QTest::newRow("partial answer from the first byte") << partialAnswer(0, fileSize) << false;
    QTest::newRow("partial answer of a longer file")
        << HttpFixtureResponse::pattern(fileSize + 1000).honourRanges() << false;
}

void TestDownloadHttp::pauseAndResume()
{
    QFETCH(HttpFixtureResponse, second);
    QFETCH(bool, completes);
    m_server->routeSequence(QStringLiteral("/files/file.bin"), {pacedFile(), second});
    FastDownloadHttp download(address(QStringLiteral("/files/file.bin?token=a%20b#part")), m_folder->path());
    Recorder recorder(&download);
    startAndReceive(download, 150000);

    download.pause(QStringLiteral("FrontEnd"));
    QVERIFY(download.isPaused());
    QCOMPARE(download.getPauseReason(), QStringLiteral("FrontEnd"));
    const qint64 held = download.getDownloadedBytes();
    QCOMPARE(QFileInfo(partialPath()).size(), held);
    QVERIFY(PatternData::fileMatches(partialPath(), held));
    QVERIFY(!QFile::exists(reservePath()));

    download.resume();
    QVERIFY(waitForEnd(download));
    QCOMPARE(download.isDownloaded(), completes);
    QVERIFY(!QFile::exists(reservePath()));
    if (completes) {
        QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
        QCOMPARE(download.getSize(), fileSize);
        QCOMPARE(download.getProgress(), 1.0f);
    } else {
        QVERIFY(!QFile::exists(partialPath()));
        QCOMPARE(recorder.errors(), QStringList{"error:download_failed_or_aborted"});
    }
    QCOMPARE(recorder.count(QStringLiteral("started")), 1);
    QCOMPARE(recorder.count(QStringLiteral("resumed")), 1);

    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    for (const HttpFixtureRequest &request : requests) {
        QCOMPARE(request.target, QByteArray("/files/file.bin"));
        QCOMPARE(request.header("Host"), QByteArray("127.0.0.1"));
        QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
    }
    QCOMPARE(requests.at(0).header("Authorization"), expectedAuthorization());
    QVERIFY(!requests.at(0).hasHeader("Range"));
    QVERIFY(!requests.at(1).hasHeader("Authorization"));
    // The server gives no validator: a few KiB before the cut are asked for again.
    QCOMPARE(requests.at(1).header("Range"), rangeFrom(held - blindOverlap));
}

void TestDownloadHttp::startWithPartialFile_data()
{
    QTest::addColumn<qint64>("held");
    QTest::addColumn<bool>("sizeKnown");
    // The range asked for; empty for a first request, with credentials.
    QTest::addColumn<QByteArray>("range");
    QTest::newRow("100000 bytes start again") << qint64(100000) << true << QByteArray();
    // A part of no known origin (as every part written before the origin
    // was kept with it): a few KiB before the cut are asked for again.
    QTest::newRow("100001 bytes are continued") << qint64(100001) << true << rangeFrom(100001 - blindOverlap);
    // A download made anew, as after a failure or in a later run of the
    // client: the answer tells the size.
    QTest::newRow("size unknown, continued") << qint64(200000) << false << rangeFrom(200000 - blindOverlap);
}

void TestDownloadHttp::startWithPartialFile()
{
    QFETCH(qint64, held);
    QFETCH(bool, sizeKnown);
    QFETCH(QByteArray, range);
    // A host that wants the credentials on a request for the whole file.
    m_server->route(QStringLiteral("/files/file.bin"), [](const HttpFixtureRequest &request) {
        if (!request.hasHeader("Range") && request.header("Authorization") != expectedAuthorization())
            return HttpFixtureResponse::status(401);
        return HttpFixtureResponse::pattern(fileSize).honourRanges();
    });
    QFile partial(partialPath());
    QVERIFY(partial.open(QIODevice::WriteOnly));
    QCOMPARE(partial.write(PatternData::bytes(0, held)), held);
    partial.close();
    FastDownloadHttp download(address(), m_folder->path());
    if (sizeKnown)
        download.presetSize(fileSize);
    download.start();
    QVERIFY(waitForEnd(download));

    QVERIFY(download.isDownloaded());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).header("Range"), range);
    QCOMPARE(requests.at(0).hasHeader("Authorization"), range.isEmpty());
}

// A partial file found at the start that cannot be continued: one whose
// last byte is not the server's byte there holds another file's bytes, which
// go, so that the next start fetches the file whole; one whose rest the disk
// cannot hold stays (but the bytes asked for again) for a start after room
// was made.
void TestDownloadHttp::partialFileNotContinued_data()
{
    QTest::addColumn<qint64>("serverSize");
    QTest::addColumn<bool>("lastByteDiffers");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("kept");
    QTest::newRow("another file's bytes") << fileSize << true << "download_failed_or_aborted" << false;
    QTest::newRow("the rest larger than the disk")
        << (qint64(1) << 50) << false << "download_resume_failed_not_enough_diskspace" << true;
}

void TestDownloadHttp::partialFileNotContinued()
{
    QFETCH(qint64, serverSize);
    QFETCH(bool, lastByteDiffers);
    QFETCH(QString, error);
    QFETCH(bool, kept);
    constexpr qint64 held = 200000;
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(serverSize).honourRanges());
    QByteArray bytes = PatternData::bytes(0, held);
    if (lastByteDiffers)
        bytes[int(held) - 1] = char(~bytes.at(int(held) - 1));
    QFile partial(partialPath());
    QVERIFY(partial.open(QIODevice::WriteOnly));
    QCOMPARE(partial.write(bytes), held);
    partial.close();
    FastDownloadHttp download(address(), m_folder->path());
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));
    QVERIFY(download.isFailed());
    QCOMPARE(recorder.errors(), QStringList{"error:" + error});
    if (kept)
        QVERIFY(PatternData::fileMatches(partialPath(), held - blindOverlap));
    else
        QVERIFY(!QFile::exists(partialPath()));
    QVERIFY(!QFile::exists(reservePath()));
}

// The publisher puts another build at the address between two tries. The
// download never ends done with a file of both: with the validator kept with
// the part sent as If-Range, the new build comes whole; without one, the
// bytes asked for again before the cut differ, the part goes and the next
// start fetches the new build.
void TestDownloadHttp::fileChangedBetweenTries_data()
{
    QTest::addColumn<QString>("cut");
    QTest::addColumn<QString>("validator");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("ifRangeIgnored");
    for (const char *cut : {"pause", "stall", "kill"}) {
        for (const char *validator : {"ETag", "Last-Modified", "none"}) {
            for (const char *change : {"header", "keeps the byte at the cut", "new bytes", "longer"}) {
                // Without a validator a change confined to the bytes before
                // the cut cannot be seen: the download ends with the old
                // bytes before the cut and the new after it.
                if (qstrcmp(validator, "none") == 0 && qstrcmp(change, "header") == 0)
                    continue;
                QTest::addRow("%s, %s, %s", cut, validator, change) << cut << validator << change << false;
            }
        }
    }
    // A server that sends its new build's part all the same.
    for (const char *cut : {"pause", "kill"})
        QTest::addRow("%s, ETag, keeps the byte at the cut, If-Range ignored", cut)
            << cut << "ETag" << "keeps the byte at the cut" << true;
}

void TestDownloadHttp::fileChangedBetweenTries()
{
    QFETCH(QString, cut);
    QFETCH(QString, validator);
    QFETCH(QString, change);
    QFETCH(bool, ifRangeIgnored);
    constexpr qint64 held = 300000;
    const Validator kind = validatorKind(validator);
    const QByteArray next = nextBuild(change, held);
    const auto gate = std::make_shared<HttpFixtureGate>();
    gate->close();
    m_server->route(QStringLiteral("/files/file.bin"),
                    served(PatternData::bytes(0, fileSize), kind.header, kind.first).holdAt(held, gate));
    auto download = std::make_unique<FastDownloadHttp>(address(), m_folder->path(), manualTicks());
    Recorder recorder(download.get());
    startAndReceive(*download, held);
    QCOMPARE(download->getDownloadedBytes(), held);

    if (ifRangeIgnored) {
        m_server->route(QStringLiteral("/files/file.bin"), [next, kind](const HttpFixtureRequest &request) {
            const QByteArray range = request.header("Range");
            if (range.isNull())
                return served(next, kind.header, kind.next);
            const qint64 first = range.mid(6, range.size() - 7).toLongLong();
            return HttpFixtureResponse::status(206, next.mid(int(first)))
                .header("Content-Range", rangeToTheEnd(first, next.size()))
                .header(kind.header, kind.next);
        });
    } else {
        m_server->route(QStringLiteral("/files/file.bin"), served(next, kind.header, kind.next));
    }
    cutAndGoOn(download, cut, recorder);
    QVERIFY(waitForEnd(*download));

    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    const qint64 overlap = kind.header.isEmpty() ? blindOverlap : validatedOverlap;
    QCOMPARE(requests.at(1).header("Range"), rangeFrom(held - overlap));
    QCOMPARE(requests.at(1).header("If-Range"), kind.first);
    QVERIFY(!requests.at(1).hasHeader("Authorization"));
    QVERIFY(!QFile::exists(reservePath()));
    const bool refused = kind.header.isEmpty() || ifRangeIgnored;
    if (refused) {
        QVERIFY(download->isFailed());
        QCOMPARE(recorder.errors(), QStringList{"error:download_failed_or_aborted"});
        QVERIFY(!QFile::exists(partialPath()));
        download = std::make_unique<FastDownloadHttp>(address(), m_folder->path());
        download->start();
        QVERIFY(waitForEnd(*download));
        QCOMPARE(m_server->requests().size(), 3);
        QVERIFY(!m_server->requests().constLast().hasHeader("Range"));
    } else {
        QVERIFY(recorder.errors().isEmpty());
    }
    QVERIFY(download->isDownloaded());
    QCOMPARE(download->getSize(), qint64(next.size()));
    QVERIFY2(fileContent(partialPath()) == next, "not the new build");
}

// The same build is still continued from its part, after a pause, a stall,
// a kill and a full disk, asking for no more again than the last byte held
// when the server gives a validator, a few KiB without one.
void TestDownloadHttp::sameFileResumed_data()
{
    QTest::addColumn<QString>("cut");
    QTest::addColumn<QString>("validator");
    for (const char *cut : {"pause", "stall", "kill", "disk full"}) {
        for (const char *validator : {"ETag", "Last-Modified", "none"})
            QTest::addRow("%s, %s", cut, validator) << cut << validator;
    }
}

void TestDownloadHttp::sameFileResumed()
{
    QFETCH(QString, cut);
    QFETCH(QString, validator);
    constexpr qint64 held = 300000;
    const Validator kind = validatorKind(validator);
    const HttpFixtureResponse answer = served(PatternData::bytes(0, fileSize), kind.header, kind.first);
    std::unique_ptr<FastDownloadHttp> download;
    std::unique_ptr<Recorder> recorder;
    QStringList errors;
    if (cut == QLatin1String("disk full")) {
        m_server->routeSequence(QStringLiteral("/files/file.bin"),
                                {HttpFixtureResponse(answer).withoutContentLength(), answer});
        download = std::make_unique<FastDownloadHttp>(address(), m_folder->path());
        recorder = std::make_unique<Recorder>(download.get());
        {
            // Files of this process may not grow past the cut, as on a full
            // disk; the first answer tells no length, or the reserve would
            // fail first.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit previous{};
            QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
            rlimit limited = previous;
            limited.rlim_cur = held;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
            const auto restore = qScopeGuard([&previous] { setrlimit(RLIMIT_FSIZE, &previous); });
            download->start();
            QVERIFY(waitForEnd(*download));
            QVERIFY(download->isFailed());
        }
        QCOMPARE(QFileInfo(partialPath()).size(), held);
        download = std::make_unique<FastDownloadHttp>(address(), m_folder->path());
        recorder->follow(download.get());
        download->start();
        errors << QStringLiteral("error:download_failed_disk_filled");
    } else {
        const auto gate = std::make_shared<HttpFixtureGate>();
        gate->close();
        m_server->routeSequence(QStringLiteral("/files/file.bin"),
                                {HttpFixtureResponse(answer).holdAt(held, gate), answer});
        download = std::make_unique<FastDownloadHttp>(address(), m_folder->path(), manualTicks());
        recorder = std::make_unique<Recorder>(download.get());
        startAndReceive(*download, held);
        cutAndGoOn(download, cut, *recorder);
    }
    QVERIFY(waitForEnd(*download));

    QVERIFY(download->isDownloaded());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    QCOMPARE(recorder->errors(), errors);
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    const qint64 overlap = kind.header.isEmpty() ? blindOverlap : validatedOverlap;
    QCOMPARE(requests.at(1).header("Range"), rangeFrom(held - overlap));
    QCOMPARE(requests.at(1).header("If-Range"), kind.first);
}

// Servers whose validators vary without the file changing: the part still
// goes on from where it was cut. A part kept with a date, at a server that
// gives an ETag beside it by the resumption; a server that stamps every
// answer's Last-Modified anew, which ties no part to its file (the part is
// compared by the few KiB asked for again).
void TestDownloadHttp::resumedWhereValidatorsVary_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<QByteArray>("ifRange");
    constexpr qint64 held = 300000;
    const QByteArray date = validatorKind(QStringLiteral("Last-Modified")).first;
    QTest::newRow("date kept, ETag added beside it") << "ETag added" << rangeFrom(held - validatedOverlap) << date;
    QTest::newRow("dates stamped by each answer") << "stamped dates" << rangeFrom(held - blindOverlap) << QByteArray();
}

void TestDownloadHttp::resumedWhereValidatorsVary()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, ifRange);
    constexpr qint64 held = 300000;
    const auto gate = std::make_shared<HttpFixtureGate>();
    gate->close();
    auto answers = std::make_shared<std::atomic<int>>(0);
    m_server->route(QStringLiteral("/files/file.bin"), [server, gate, answers](const HttpFixtureRequest &) {
        const int answer = ++*answers;
        HttpFixtureResponse response = served(PatternData::bytes(0, fileSize), QByteArray(), QByteArray());
        const Validator date = validatorKind(QStringLiteral("Last-Modified"));
        if (server == QLatin1String("ETag added")) {
            response.header(date.header, date.first);
            if (answer > 1)
                response.header("ETag", "\"build-1\"");
        } else {
            const QByteArray now = "Mon, 14 Dec 2026 10:00:" + QByteArray::number(10 + answer) + " GMT";
            response.header("Last-Modified", now).header("Date", now);
        }
        return answer == 1 ? response.holdAt(held, gate) : response;
    });
    auto download = std::make_unique<FastDownloadHttp>(address(), m_folder->path(), manualTicks());
    Recorder recorder(download.get());
    startAndReceive(*download, held);
    cutAndGoOn(download, QStringLiteral("pause"), recorder);
    QVERIFY(waitForEnd(*download));

    QVERIFY(download->isDownloaded());
    QVERIFY(recorder.errors().isEmpty());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(1).header("Range"), range);
    QCOMPARE(requests.at(1).header("If-Range"), ifRange);
}

void TestDownloadHttp::singleRequest_data()
{
    QTest::addColumn<HttpFixtureResponse>("answer");
    QTest::addColumn<qint64>("fileBytes"); // of the finished file; -1 for a failure
    QTest::addColumn<QString>("error");
    // Whether the server closes the connection as soon as it has answered.
    QTest::addColumn<bool>("closes");
    const QString failed = QStringLiteral("download_failed_or_aborted");
    const QString notFound = QStringLiteral("download_failed_file_not_found");
    QTest::newRow("whole file") << HttpFixtureResponse::pattern(fileSize) << fileSize << QString() << false;
    QTest::newRow("no length, ends with the connection")
        << HttpFixtureResponse::pattern(fileSize).withoutContentLength() << fileSize << QString() << true;
    QTest::newRow("chunked") << HttpFixtureResponse::pattern(fileSize).chunked(50000) << fileSize << QString() << false;
    QTest::newRow("closed in the middle of the body")
        << HttpFixtureResponse::pattern(fileSize).closeAfter(50000) << qint64(-1) << failed << true;
    QTest::newRow("not found") << HttpFixtureResponse::status(404, "no such file") << qint64(-1) << failed << false;
    QTest::newRow("unavailable") << HttpFixtureResponse::status(503) << qint64(-1) << failed << false;
    QTest::newRow("unauthorised") << HttpFixtureResponse::status(401) << qint64(-1) << failed << false;
    QTest::newRow("redirect without location") << HttpFixtureResponse::status(302) << qint64(-1) << failed << false;
    QTest::newRow("not modified") << HttpFixtureResponse::status(304) << qint64(-1) << notFound << false;
    // Only 301, 302 and 303 are followed.
    QTest::newRow("temporary redirect")
        << HttpFixtureResponse::redirect("/cdn/file.bin", 307) << qint64(-1) << notFound << false;
    QTest::newRow("empty file") << HttpFixtureResponse::ok(QByteArray()) << qint64(-1) << notFound << false;
    QTest::newRow("partial answer to a plain request")
        << partialAnswer(1000, fileSize) << qint64(-1) << failed << false;
    // A clean end short of the length the range announced.
    QTest::newRow("partial answer short of its range")
        << HttpFixtureResponse::status(206, PatternData::bytes(0, fileSize / 2))
               .header("Content-Range", rangeToTheEnd(0, fileSize))
        << qint64(-1) << failed << false;
    // More than any disk holds: the reservation fails once the length is known.
    QTest::newRow("file larger than the disk") << HttpFixtureResponse::pattern(qint64(1) << 50) << qint64(-1)
                                               << QStringLiteral("download_start_failed_not_enough_diskspace") << false;
}

void TestDownloadHttp::singleRequest()
{
    QFETCH(HttpFixtureResponse, answer);
    QFETCH(qint64, fileBytes);
    QFETCH(QString, error);
    QFETCH(bool, closes);
    m_server->route(QStringLiteral("/files/file.bin"), answer);
    FastDownloadHttp download(address(), m_folder->path());
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));

    QCOMPARE(download.isDownloaded(), fileBytes >= 0);
    QVERIFY(!QFile::exists(reservePath()));
    if (fileBytes >= 0) {
        QVERIFY(PatternData::fileMatches(partialPath(), fileBytes));
        QCOMPARE(download.getSize(), fileBytes);
        QVERIFY(recorder.errors().isEmpty());
    } else {
        QVERIFY(!QFile::exists(partialPath()));
        QCOMPARE(recorder.errors(), QStringList{QStringLiteral("error:") + error});
    }
    // One request of the download's own. Qt sends a request again by itself
    // when the server's answer and close reach it before it has seen its own
    // request written out (a loaded machine can hold its thread that long):
    // such a repeat is the same request, without a range.
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QVERIFY(!requests.isEmpty());
    for (const HttpFixtureRequest &request : requests) {
        QCOMPARE(request.target, requests.first().target);
        QVERIFY(!request.hasHeader("Range"));
    }
    QVERIFY2(requests.size() == 1 || closes, "a request repeated on a connection the server kept");
}

void TestDownloadHttp::watchdogPausesAndResumes()
{
    const qint64 stalledAt = 150000;
    m_server->routeSequence(QStringLiteral("/files/file.bin"),
                            {HttpFixtureResponse::pattern(fileSize).stallAfter(stalledAt),
                             HttpFixtureResponse::pattern(fileSize).honourRanges()});
    FastDownloadHttp download(address(), m_folder->path(), withWatchdog());
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));

    QVERIFY(download.isDownloaded());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    QVERIFY(recorder.count(QStringLiteral("paused")) >= 1);
    // A slow machine may leave the second answer quiet long enough for
    // another pause; each pause gives one resumption and one request.
    const int resumed = recorder.count(QStringLiteral("resumed"));
    QVERIFY(resumed >= 1);
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1 + resumed);
    QCOMPARE(requests.at(1).header("Range"), rangeFrom(stalledAt - blindOverlap));
    QVERIFY(!requests.at(1).hasHeader("Authorization"));
}

void TestDownloadHttp::watchdogCountsQuietTicks()
{
    const qint64 stalledAt = 150000;
    m_server->routeSequence(QStringLiteral("/files/file.bin"),
                            {HttpFixtureResponse::pattern(fileSize).stallAfter(stalledAt),
                             HttpFixtureResponse::pattern(fileSize).stallAfter(stalledAt + 1000)});
    FastDownloadHttp download(address(), m_folder->path(), manualTicks());
    Recorder recorder(&download);
    startAndReceive(download, stalledAt);
    QCOMPARE(tickTimerInterval(download), int(download.tickInterval().count()));

    // After a tick that takes the bytes in, 240 quiet ticks in a row do
    // nothing; the 241st pauses.
    QVERIFY(tick(download, 241));
    QVERIFY(download.isDownloading());
    QVERIFY(tick(download));
    QVERIFY(download.isPaused());
    QVERIFY(!QFile::exists(reservePath()));
    QCOMPARE(QFileInfo(partialPath()).size(), stalledAt);

    // The automatic resumption follows, 150 ms later here.
    QTRY_VERIFY_WITH_TIMEOUT(download.isDownloading(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 2, 15000);
    QCOMPARE(m_server->requests().constLast().header("Range"), rangeFrom(stalledAt - blindOverlap));
    QVERIFY(waitForBytes(download, stalledAt + 1000));

    // A resumption by hand cancels the automatic one: paused again by the
    // user at once, the download stays paused.
    QVERIFY(tick(download, 242));
    QVERIFY(download.isPaused());
    download.resume();
    QVERIFY(download.isDownloading());
    download.pause(QStringLiteral("FrontEnd"));
    QVERIFY(download.isPaused());
    QTest::qWait(600);
    QVERIFY(download.isPaused());
    QCOMPARE(recorder.count(QStringLiteral("resumed")), 2);
}

void TestDownloadHttp::watchdogLeavesResumptionOfPauseHandler()
{
    const qint64 stalledAt = 150000;
    m_server->routeSequence(QStringLiteral("/files/file.bin"),
                            {HttpFixtureResponse::pattern(fileSize).stallAfter(stalledAt),
                             HttpFixtureResponse::pattern(fileSize).honourRanges()});
    FastDownloadHttp download(address(), m_folder->path(), manualTicks());
    Recorder recorder(&download);
    // An owner that carries on as soon as the download has paused.
    connect(&download, &Download::downloadPaused, &download, [&download] {
        if (download.isPaused())
            download.resume();
    });
    startAndReceive(download, stalledAt);
    QVERIFY(tick(download, 242));
    QVERIFY(waitForEnd(download));

    QVERIFY(download.isDownloaded());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    QVERIFY(recorder.errors().isEmpty());
    QCOMPARE(m_server->requests().size(), 2);
}

// A hostile server is paused like a stalled one when it misses a limit
// (shortened here: 1 s for the head, 1 KiB in 1 s for the body), however it
// paces its bytes: a byte every 100 ms keeps the watchdog's quiet count from
// ever filling. A steady 100 KiB/s runs past both limits to its end.
void TestDownloadHttp::hostileServer_data()
{
    QTest::addColumn<HttpFixtureResponse>("answer");
    QTest::addColumn<bool>("secure"); // to a listener that never answers TLS
    QTest::addColumn<bool>("completes");
    QTest::newRow("head one byte a second") << HttpFixtureResponse::pattern(fileSize).paceHead(1, 1000) << false
                                            << false;
    QTest::newRow("body one byte per 5 s") << HttpFixtureResponse::pattern(fileSize).pace(1, 5000) << false << false;
    QTest::newRow("body one byte a 100 ms") << HttpFixtureResponse::pattern(fileSize).pace(1, 100) << false << false;
    QTest::newRow("TLS accepted, no handshake") << HttpFixtureResponse() << true << false;
    QTest::newRow("100 KiB/s") << HttpFixtureResponse::pattern(300 * 1024).pace(10 * 1024, 100) << false << true;
}

void TestDownloadHttp::hostileServer()
{
    QFETCH(HttpFixtureResponse, answer);
    QFETCH(bool, secure);
    QFETCH(bool, completes);
    m_server->route(QStringLiteral("/files/file.bin"), answer);
    QTcpServer silentTls;
    QVERIFY(silentTls.listen(QHostAddress::LocalHost));
    const QString url = secure ? QStringLiteral("https://127.0.0.1:%1/files/file.bin").arg(silentTls.serverPort())
                               : address();
    qputenv("VLX_TEST_FETCH_LIMITS_MS", "1000,1000");
    FastDownloadHttp download(url, m_folder->path(), withWatchdog());
    qunsetenv("VLX_TEST_FETCH_LIMITS_MS");
    Recorder recorder(&download);
    QElapsedTimer clock;
    clock.start();
    download.start();
    if (completes) {
        QVERIFY(waitForEnd(download));
        QVERIFY(download.isDownloaded());
        QVERIFY(clock.elapsed() >= 2000);
        QCOMPARE(recorder.count(QStringLiteral("paused")), 0);
        QVERIFY(PatternData::fileMatches(partialPath(), 300 * 1024));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count(QStringLiteral("paused")) >= 1, 10000);
    QVERIFY2(clock.elapsed() >= 900 && clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!download.isFailed());
}

void TestDownloadHttp::tickReports()
{
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).pace(4096, 20));
    FastDownloadHttp download(address(), m_folder->path(), manualTicks());
    download.registerActivity();
    int statusUpdates = 0;
    connect(&GlobalStatus::instance(), &GlobalStatus::stateChanged, this, [&statusUpdates] { ++statusUpdates; });
    QList<int> reportedSpeeds;
    connect(&download, &Download::progress, this,
            [&reportedSpeeds](float, int bytesPerSecond, int) { reportedSpeeds << bytesPerSecond; });
    startAndReceive(download, 1);

    // Ticks 1 to 11 each after new bytes, tick 12 without.
    QStringList reports;
    for (int number = 1; number <= 12; ++number) {
        const qint64 before = download.getDownloadedBytes();
        if (number < 12)
            QVERIFY(waitForBytes(download, before + 8192));
        const qint64 delta = download.getDownloadedBytes() - before;
        reportedSpeeds.clear();
        statusUpdates = 0;
        QVERIFY(tick(download));
        if (!reportedSpeeds.isEmpty() || statusUpdates > 0)
            reports << QStringLiteral("%1: %2 %3").arg(number).arg(reportedSpeeds.size()).arg(statusUpdates);
        // The first tick that measures gives the speed of its own bytes, per second.
        if (number == 5)
            QCOMPARE(download.getBytesPerSecond(), int(delta * 1000 / download.tickInterval().count()));
        if (number == 8)
            QCOMPARE(reportedSpeeds, QList<int>{download.getBytesPerSecond()});
    }
    // Once a second from tick 8 on, and only from a tick that saw bytes.
    QCOMPARE(reports, QStringList{QStringLiteral("8: 1 1")});
    QVERIFY(download.isDownloading());
}

void TestDownloadHttp::productTickPace()
{
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).stallAfterHeaders());
    DownloadHttp download(address(), QString());
    download.overrideDownloadDir(m_folder->path());
    download.start();
    QTRY_VERIFY_WITH_TIMEOUT(tickTimerId(download) != 0, 15000);
    QCOMPARE(tickTimerInterval(download), int(FastDownloadHttp::productTick().count()));
    QCOMPARE(int(FastDownloadHttp::productTick().count()), 250);
}

void TestDownloadHttp::pauseThreshold_data()
{
    QTest::addColumn<qint64>("held");
    QTest::addColumn<bool>("pauses");
    QTest::newRow("99999 bytes") << qint64(99999) << false;
    QTest::newRow("100000 bytes") << qint64(100000) << true;
}

void TestDownloadHttp::pauseThreshold()
{
    QFETCH(qint64, held);
    QFETCH(bool, pauses);
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).stallAfter(held));
    FastDownloadHttp download(address(), m_folder->path());
    Recorder recorder(&download);
    startAndReceive(download, held);

    // A partial file too small to continue is not kept: the pause aborts.
    download.pause(QString());
    QCOMPARE(download.isPaused(), pauses);
    QCOMPARE(recorder.count(QStringLiteral("aborted")), pauses ? 0 : 1);
    QCOMPARE(QFile::exists(partialPath()), pauses);
    QVERIFY(!QFile::exists(reservePath()));
}

void TestDownloadHttp::redirects_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("completes");
    QTest::newRow("302 absolute") << 302 << QByteArray("http://127.0.0.1:{port}/cdn/hop{hop}.bin") << 1 << true;
    QTest::newRow("301 relative") << 301 << QByteArray("../cdn/hop{hop}.bin") << 1 << true;
    QTest::newRow("303 from the root") << 303 << QByteArray("/cdn/hop{hop}.bin") << 1 << true;
    QTest::newRow("five hops") << 302 << QByteArray("/cdn/hop{hop}.bin") << 5 << true;
    QTest::newRow("six hops") << 302 << QByteArray("/cdn/hop{hop}.bin") << 6 << false;
    QTest::newRow("to a local file") << 302 << QByteArray("file:///etc/hostname") << 1 << false;
}

void TestDownloadHttp::redirects()
{
    QFETCH(int, code);
    QFETCH(QByteArray, location);
    QFETCH(int, hops);
    QFETCH(bool, completes);
    const auto target = [&](int hop) {
        return QByteArray(location)
            .replace("{port}", QByteArray::number(m_server->port()))
            .replace("{hop}", QByteArray::number(hop));
    };
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::redirect(target(1), code));
    for (int hop = 1; hop < hops; ++hop)
        m_server->route(QStringLiteral("/cdn/hop%1.bin").arg(hop), HttpFixtureResponse::redirect(target(hop + 1), code));
    m_server->route(QStringLiteral("/cdn/hop%1.bin").arg(hops), HttpFixtureResponse::pattern(fileSize).honourRanges());

    LogCapture log;
    FastDownloadHttp download(address(), m_folder->path());
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));

    QCOMPARE(download.isDownloaded(), completes);
    QVERIFY(!QFile::exists(reservePath()));
    // Named after the address the download was made with.
    QCOMPARE(QFile::exists(partialPath()), completes);
    if (completes) {
        QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
        const QList<HttpFixtureRequest> requests = m_server->requests();
        QCOMPARE(requests.size(), hops + 1);
        QCOMPARE(requests.constLast().target, "/cdn/hop" + QByteArray::number(hops) + ".bin");
        // The continuations are ranged and carry no credentials.
        for (int i = 1; i <= hops; ++i) {
            QCOMPARE(requests.at(i).header("Range"), QByteArray("bytes=0-"));
            QVERIFY(!requests.at(i).hasHeader("Authorization"));
        }
        // The machine stayed in "downloading" throughout.
        QCOMPARE(recorder.events, (QStringList{"started", "done", "done"}));
    } else {
        QCOMPARE(recorder.errors(), QStringList{"error:download_failed_or_aborted"});
        QCOMPARE(log.contains(QStringLiteral("ERROR"), QStringLiteral("Too many redirects")), hops > 5);
    }
}

// The credentials and the file travel encrypted to the end: a redirect from
// https to plain http ends the download.
void TestDownloadHttp::redirectFromHttpsToHttpRefused()
{
    TestCertificates certificates;
    QVERIFY2(certificates.create(), qPrintable(certificates.errorText()));
    certificates.trustCaByDefault();
    m_server->route(QStringLiteral("/cdn/file.bin"), HttpFixtureResponse::pattern(fileSize).honourRanges());
    HttpFixtureServer secure;
    secure.setTlsIdentity(certificates.leaf());
    secure.route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::redirect(address("/cdn/file.bin").toUtf8()));
    QVERIFY(secure.listen());

    FastDownloadHttp download(secure.url(QStringLiteral("/files/file.bin")).toString(), m_folder->path());
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));
    QVERIFY(!download.isDownloaded());
    QCOMPARE(recorder.errors(), QStringList{"error:download_failed_or_aborted"});
    QCOMPARE(secure.requests().size(), 1);
    QVERIFY(m_server->requests().isEmpty());
}

void TestDownloadHttp::stalledRedirectAnswerGivesOneContinuation()
{
    // The redirect's own body stalls: the watchdog pauses, and the automatic
    // resumption alone carries on at the target, never a second request.
    m_server->route(QStringLiteral("/files/file.bin"),
                    HttpFixtureResponse::status(302, QByteArray(4000, 'x'))
                        .header("Location", "/cdn/file.bin")
                        .stallAfter(100));
    m_server->route(QStringLiteral("/cdn/file.bin"), HttpFixtureResponse::pattern(fileSize).honourRanges());
    FastDownloadHttp download(address(), m_folder->path(), withWatchdog());
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));
    QTest::qWait(200);

    QVERIFY(download.isDownloaded());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    // One request per resumption (a slow machine may pause the target's
    // answer too), never one more.
    const int resumed = recorder.count(QStringLiteral("resumed"));
    QVERIFY(resumed >= 1);
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1 + resumed);
    for (int i = 1; i < requests.size(); ++i)
        QCOMPARE(requests.at(i).target, QByteArray("/cdn/file.bin"));
}

void TestDownloadHttp::endings_data()
{
    QTest::addColumn<bool>("pauseFirst");
    QTest::addColumn<bool>("destroy");
    QTest::addColumn<bool>("partialKept");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("abort while receiving")
        << false << false << false
        << QStringList{"started", "error:download_failed_or_aborted", "failed", "aborted"};
    // Destruction reports nothing: an owner deleting the download from a
    // handler would be called on to delete it again.
    QTest::newRow("destroy while receiving") << false << true << false << QStringList{"started"};
    QTest::newRow("abort while paused") << true << false << true << QStringList{"started", "paused", "aborted"};
    QTest::newRow("destroy while paused") << true << true << true << QStringList{"started", "paused"};
}

void TestDownloadHttp::endings()
{
    QFETCH(bool, pauseFirst);
    QFETCH(bool, destroy);
    QFETCH(bool, partialKept);
    QFETCH(QStringList, events);
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).stallAfter(200000));
    auto download = std::make_unique<FastDownloadHttp>(address(), m_folder->path());
    Recorder recorder(download.get());
    startAndReceive(*download, 200000);
    if (pauseFirst) {
        download->pause(QString());
        QVERIFY(download->isPaused());
    }
    if (destroy) {
        download.reset();
    } else {
        download->abort();
        QVERIFY(download->getDownloadedBytes() > 0);
    }
    QCoreApplication::processEvents();
    // The failure's second report, from entering "failed", is not counted here.
    recorder.events.removeDuplicates();
    QCOMPARE(recorder.events, events);
    QCOMPARE(QFile::exists(partialPath()), partialKept);
    QVERIFY(!QFile::exists(reservePath()));
}

void TestDownloadHttp::reserveHoldsTheRest()
{
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).stallAfterHeaders());
    FastDownloadHttp download(address(), m_folder->path());
    download.start();
    // The length came: the reserve holds the whole file.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(reservePath()).size(), fileSize, 15000);

    // Real blocks, not a sparse length.
    struct stat reserve{};
    QCOMPARE(::stat(QFile::encodeName(reservePath()).constData(), &reserve), 0);
    QVERIFY(qint64(reserve.st_blocks) * 512 >= fileSize);
    download.abort();
    QVERIFY(!QFile::exists(reservePath()));
}

void TestDownloadHttp::failedWriteFails()
{
    // Files of this process may not grow past the limit: every write beyond
    // it fails, as on a full disk, and the bytes before it stay.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 200000;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto restore = qScopeGuard([&previous] { setrlimit(RLIMIT_FSIZE, &previous); });

    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).withoutContentLength());
    FastDownloadHttp download(address(), m_folder->path());
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));
    QVERIFY(download.isFailed());
    QCOMPARE(recorder.errors(), QStringList{"error:download_failed_disk_filled"});
    QVERIFY(download.failedOnDisk());
    QVERIFY(PatternData::fileMatches(partialPath(), 200000));
}

void TestDownloadHttp::notEnoughDiskSpaceAtStart()
{
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize));
    FastDownloadHttp download(address(), m_folder->path());
    download.presetSize(qint64(1) << 50);
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));
    QVERIFY(download.isFailed());
    QCOMPARE(recorder.errors(), QStringList{"error:download_start_failed_not_enough_diskspace"});
    QVERIFY(!QFile::exists(reservePath()));
    QVERIFY(!QFile::exists(partialPath()));
    QVERIFY(m_server->requests().isEmpty());
}

void TestDownloadHttp::linkInPlaceOfOwnFile_data()
{
    QTest::addColumn<QString>("linked"); // "tmp" or "reserve"
    QTest::addColumn<qint64>("victimBytes");
    QTest::addColumn<QString>("error");
    // Large enough to be taken for a partial file worth continuing.
    QTest::newRow("partial file, resuming") << "tmp" << qint64(200000)
                                            << "error:download_resume_failed_download_file_no_write_access";
    QTest::newRow("partial file, starting") << "tmp" << qint64(10)
                                            << "error:download_start_failed_download_file_no_write_access";
    // Not a want of disk space: the text tells of the link.
    QTest::newRow("reserve file") << "reserve" << qint64(10) << "error:download_failed_reserve_file_is_a_link";
}

// A link left at the name of the download's own file is never written
// through: the download fails with its text and the file the link points to
// keeps every byte.
void TestDownloadHttp::linkInPlaceOfOwnFile()
{
    QFETCH(QString, linked);
    QFETCH(qint64, victimBytes);
    QFETCH(QString, error);
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).honourRanges());
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    const QByteArray content(int(victimBytes), 'v');
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), victimBytes);
    file.close();
    QVERIFY(QFile::link(victim, linked == QLatin1String("tmp") ? partialPath() : reservePath()));

    FastDownloadHttp download(address(), m_folder->path());
    download.presetSize(fileSize);
    Recorder recorder(&download);
    download.start();
    QVERIFY(waitForEnd(download));
    QVERIFY(download.isFailed());
    QCOMPARE(recorder.errors(), QStringList{error});
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    QVERIFY(m_server->requests().isEmpty());
}

void TestDownloadHttp::secondNameOfOwnFile_data()
{
    QTest::addColumn<QString>("linked"); // "tmp" or "reserve"
    QTest::addColumn<qint64>("otherBytes");
    QTest::newRow("partial file, starting") << "tmp" << qint64(19000);
    // Large enough to be taken for a partial file worth continuing.
    QTest::newRow("partial file, resuming") << "tmp" << qint64(200000);
    QTest::newRow("reserve file") << "reserve" << qint64(19000);
}

// A file of the download's name that has another name too (a hard link) is
// never written into: the download makes a file of its own at its name and
// ends with the file whole; the other name keeps every byte.
void TestDownloadHttp::secondNameOfOwnFile()
{
    QFETCH(QString, linked);
    QFETCH(qint64, otherBytes);
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize).honourRanges());
    const QString other = m_folder->filePath(QStringLiteral("other"));
    const QByteArray content = PatternData::bytes(0, otherBytes);
    QFile file(other);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), otherBytes);
    file.close();
    const QString own = linked == QLatin1String("tmp") ? partialPath() : reservePath();
    QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(own).constData()) == 0);

    FastDownloadHttp download(address(), m_folder->path());
    download.presetSize(fileSize);
    download.start();
    QVERIFY(waitForEnd(download));
    QVERIFY(download.isDownloaded());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

void TestDownloadHttp::diskSpaceOfSmallFileSystem_data()
{
    QTest::addColumn<qint64>("fileSystemBytes");
    QTest::addColumn<bool>("completes");
    constexpr qint64 mebibyte = 1 << 20;
    QTest::newRow("the file and 1 MiB") << 41 * mebibyte << true;
    QTest::newRow("less than the file") << 39 * mebibyte << false;
}

void TestDownloadHttp::diskSpaceOfSmallFileSystem()
{
    QFETCH(qint64, fileSystemBytes);
    QFETCH(bool, completes);
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    const qint64 size = qint64(40) << 20;
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(size));

    // A file system of its own in a private mount namespace, which needs no
    // privileges: the download runs in a child inside it.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(unshare, {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount -t tmpfs -o size=$1 tmpfs \"$2\" && exec \"$3\" \"$4\" \"$2\""),
                          QStringLiteral("sh"), QString::number(fileSystemBytes), m_folder->path(),
                          TestSupport::TestPrograms::path(QStringLiteral("http_download")), address()});
    // The server answers on this thread: the wait runs its events.
    QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 180000);
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (child.exitCode() != 0 && lines.isEmpty())
        QSKIP("no private mount namespace here (user namespaces switched off?)");

    QCryptographicHash digest(QCryptographicHash::Sha256);
    digest.addData(PatternData::bytes(0, size));
    const QStringList expected = completes
        ? QStringList{"end=done", "partial=" + QString::number(size), "reserve=0",
                      "sha256=" + QString::fromLatin1(digest.result().toHex())}
        : QStringList{"error=download_start_failed_not_enough_diskspace", "end=failed", "partial=-1", "reserve=0",
                      "sha256=" + QString::fromLatin1(QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex())};
    QCOMPARE(lines, expected);
}

// Another program takes the room the reserve gives back while the file
// comes (a small file system of the runs' own, in a private mount namespace):
// the bytes held stay, and once room is made the next download asks for the
// bytes after them and completes the file.
void TestDownloadHttp::diskFilledMidDownload()
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    const qint64 size = qint64(4) << 20;
    const qint64 heldAt = qint64(1) << 20;
    const auto gate = std::make_shared<HttpFixtureGate>();
    gate->close();
    m_server->route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(size).honourRanges().holdAt(heldAt, gate));

    // The filler takes every free byte once the download holds the bytes
    // before the gate and says so; the second download runs after it has gone.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(unshare, {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount -t tmpfs -o size=$1 tmpfs \"$2\" || exit\n"
                                         "echo mounted\n"
                                         "\"$3\" \"$4\" \"$2\" &\n"
                                         "while kill -0 $! && [ \"$(stat -c %s \"$2/file.bin.tmp\" || echo 0)\" -lt $5 ]; do\n"
                                         "  sleep 0.05\n"
                                         "done 2>/dev/null\n"
                                         "cat /dev/zero >\"$2/filler\" 2>/dev/null; echo filled; wait\n"
                                         "rm \"$2/filler\" && exec \"$3\" \"$4\" \"$2\""),
                          QStringLiteral("sh"), QString::number(size + (1 << 20)), m_folder->path(),
                          TestSupport::TestPrograms::path(QStringLiteral("http_download")), address(),
                          QString::number(heldAt)});
    // The server answers on this thread: the waits run its events.
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() == QProcess::NotRunning, 60000);
    if (child.readLine() != "mounted\n")
        QSKIP("no private mount namespace here (user namespaces switched off?)");
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() == QProcess::NotRunning, 60000);
    QCOMPARE(child.readLine(), QByteArray("filled\n"));
    gate->open();
    QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 180000);
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() > 2 && lines.at(2).startsWith(QLatin1String("partial=")), qPrintable(lines.join('|')));
    const qint64 held = lines.at(2).mid(8).toLongLong();
    QVERIFY2(held >= heldAt && held < size, qPrintable(QString::number(held)));
    const auto sha256 = [](const QByteArray &bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    QCOMPARE(lines, (QStringList{"error=download_failed_disk_filled", "end=failed", lines.at(2), "reserve=0",
                                 "sha256=" + sha256(PatternData::bytes(0, held)), "end=done",
                                 "partial=" + QString::number(size), "reserve=0",
                                 "sha256=" + sha256(PatternData::bytes(0, size))}));
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY(!requests.at(0).hasHeader("Range"));
    QCOMPARE(requests.at(1).header("Range"), rangeFrom(held - blindOverlap));
}

void TestDownloadHttp::httpsStaysHttps()
{
    TestCertificates certificates;
    QVERIFY2(certificates.create(), qPrintable(certificates.errorText()));
    certificates.trustCaByDefault();
    HttpFixtureServer server;
    server.setTlsIdentity(certificates.leaf());
    server.route(QStringLiteral("/files/file.bin"), HttpFixtureResponse::pattern(fileSize));
    QVERIFY(server.listen());
    const QUrl url = server.url(QStringLiteral("/files/file.bin"));
    QCOMPARE(url.scheme(), QStringLiteral("https"));

    FastDownloadHttp download(url.toString(), m_folder->path());
    download.start();
    QVERIFY(waitForEnd(download));
    QVERIFY(download.isDownloaded());
    QVERIFY(PatternData::fileMatches(partialPath(), fileSize));
    const QList<HttpFixtureRequest> requests = server.requests();
    QCOMPARE(requests.size(), 1);
    // The credentials travelled encrypted.
    QVERIFY(requests.at(0).secure);
    QCOMPARE(requests.at(0).header("Authorization"), expectedAuthorization());
}

QTEST_MAIN(TestDownloadHttp)
#include "tst_downloadhttp.moc"
