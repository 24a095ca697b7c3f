/*
 * Checks how download reports leave a Tracker as HTTP requests and how it counts seconds on a
 * 32-bit tick counter. Before a test function or data row runs, init() stores a known client id,
 * starts a fresh local fixture server and aims a new Tracker at its port. A test then calls the
 * report methods, runs the event loop until the requests have arrived, and compares what was
 * received. The client id travels through the user's settings store, so it has to be stored before
 * a report is made. The deadline test brings a server and Tracker of its own.
 */
#include "network/Tracker.h"
#include "platform/ProgramIdentity.h"
#include "platform/SettingsStore.h"
#include "platform/TickCount.h"
#include "settings/Settings.h"
#include "support/http/HttpFixtureServer.h"
#include "support/logs/LogCapture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <limits>
#include <memory>

using namespace TestSupport;

namespace {

// Its 64 characters count towards the path length worked out in overlongReportNotSent().
const QByteArray clientId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

enum class Report { Started, Resumed, Stopped, Finished };

// Turns a data row into the matching call. Started and Finished take no current size, so the row's
// value is dropped for them: a Finished row with current 0 and total 12345 still expects
// currentsize=12345.
void send(Tracker &tracker, Report report, const QByteArray &name, const QByteArray &locale, quint64 current,
          quint64 total)
{
    switch (report) {
    case Report::Started:
        tracker.downloadStarted(name, locale, total);
        break;
    case Report::Resumed:
        tracker.downloadResumed(name, locale, current, total);
        break;
    case Report::Stopped:
        tracker.downloadStopped(name, locale, current, total);
        break;
    case Report::Finished:
        tracker.downloadFinished(name, locale, total);
        break;
    }
}

// Stores the client id, or removes it for an empty one, as another process
// would, and has the client's settings read the store again.
void storeClientId(const QByteArray &id)
{
    Platform::SettingsStore store(Platform::SettingsStore::Scope::User, QStringLiteral("Velmorworks"),
                                  QStringLiteral("VelmorineLive"));
    // An empty id removes the key instead of storing an empty text, so that getClientID() gives a
    // null value, which reportText() checks.
    if (id.isEmpty())
        store.remove(QStringLiteral("MainApp/ClientID"));
    else
        store.setValue(QStringLiteral("MainApp/ClientID"), QString::fromLatin1(id));
    // The change has to be in the store before the settings read it again below.
    store.sync();
    Settings *settings = Settings::instance();
    // The flag is set to the value it already has: the call is made for the rereading that goes
    // with it and leaves the setting as it was.
    settings->setShouldAutoPatchGames(settings->shouldAutoPatchGames());
}

} // namespace

// Lets a Report travel through addColumn() and QFETCH. The macro specializes a Qt template and so
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Report)

class TestTracker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void reportText_data();
    void reportText();
    void reportsOneAfterAnotherInCallOrder();
    void overlongReportNotSent();
    void onlyTheHostHeader();
    void tricklingAnswerEndsAtTheDeadline();
    void ticks_data();
    void ticks();
    void secondsSinceInit();
    void secondsBeforeInitCountFromSystemStart();
    void oneInstance();

private:
    // Declared before the tracker, so that when the test object goes, the tracker is destroyed
    // first, while its server still exists.
    std::unique_ptr<HttpFixtureServer> m_server;
    std::unique_ptr<Tracker> m_tracker;
};

void TestTracker::initTestCase()
{
    // Runs once, ahead of the first init(), so the identity is applied before storeClientId()
    // first asks for the Settings instance.
    Platform::ProgramIdentity::apply();
}

void TestTracker::init()
{
    // Qt Test calls init() before each data row too, so an id that a row removed is back for the
    // next one.
    storeClientId(clientId);
    // A new server has recorded no requests yet, which lets the tests compare absolute request
    // counts.
    m_server = std::make_unique<HttpFixtureServer>();
    QVERIFY(m_server->listen());
    // Built after listen() has succeeded, because the constructor is handed the server's port.
    m_tracker = std::make_unique<Tracker>(QStringLiteral("127.0.0.1"), m_server->port());
}

void TestTracker::reportText_data()
{
    QTest::addColumn<Report>("report");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<quint64>("current");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QByteArray>("target"); // "ID" stands for the stored client id

    const quint64 largest = std::numeric_limits<quint64>::max();
    QTest::newRow("start") << Report::Started << QByteArray("X") << QByteArray("en") << quint64(0)
                           << quint64(10000) << clientId
                           << QByteArray("/start.php?currentsize=0&totalsize=10000&uuid=ID&filename=X_en");
    QTest::newRow("end carries its size twice")
        << Report::Finished << QByteArray("game") << QByteArray("de") << quint64(0) << quint64(12345) << clientId
        << QByteArray("/end.php?currentsize=12345&totalsize=12345&uuid=ID&filename=game_de");
    QTest::newRow("resume from nothing")
        << Report::Resumed << QByteArray("game") << QByteArray("fr") << quint64(0) << quint64(77) << clientId
        << QByteArray("/resume.php?currentsize=0&totalsize=77&uuid=ID&filename=game_fr");
    // The largest quint64 has to come out as 18446744073709551615; a signed conversion on the way
    // would turn it into -1.
    QTest::newRow("stop at the largest sizes")
        << Report::Stopped << QByteArray("game") << QByteArray("en") << largest << largest << clientId
        << QByteArray("/abort.php?currentsize=18446744073709551615&totalsize=18446744073709551615"
                      "&uuid=ID&filename=game_en");
    // "&", "=", "?", "/" and "+" are legal in a query and go out unescaped, even where they blur
    // the borders between parameters.
    QTest::newRow("query characters stay raw")
        << Report::Started << QByteArray("a&b=c?d/e") << QByteArray("x+y") << quint64(0) << quint64(1)
        << clientId << QByteArray("/start.php?currentsize=0&totalsize=1&uuid=ID&filename=a&b=c?d/e_x+y");
    // A percent sign followed by two hex digits counts as an escape already made: "%2B" stays and
    // does not become "%252B".
    QTest::newRow("escapes of the caller stay as they are")
        << Report::Started << QByteArray("a%2Bb%25") << QByteArray("en") << quint64(0) << quint64(1) << clientId
        << QByteArray("/start.php?currentsize=0&totalsize=1&uuid=ID&filename=a%2Bb%25_en");
    // The percent sign of "50%" has no hex digits after it, so it is escaped itself, to "%25". A
    // raw "#" would start a fragment and a raw blank would end the target, hence "%23" and "%20".
    QTest::newRow("blank, hash, lone percent")
        << Report::Started << QByteArray("my game#2") << QByteArray("50%") << quint64(0) << quint64(1)
        << clientId << QByteArray("/start.php?currentsize=0&totalsize=1&uuid=ID&filename=my%20game%232_50%25");
    // CR and LF become "%0D%0A", so the text after them stays part of the target and does not turn
    // into a header line. The colon is legal and stays.
    QTest::newRow("line breaks cannot end the request line")
        << Report::Started << QByteArray("a\r\nHost: evil") << QByteArray("en") << quint64(0) << quint64(1)
        << clientId
        << QByteArray("/start.php?currentsize=0&totalsize=1&uuid=ID&filename=a%0D%0AHost:%20evil_en");
    // Escaping goes byte by byte: the two UTF-8 bytes of the umlaut give "%C3%A4", and a lone
    // 0xFF, which is no valid UTF-8, still gives "%FF".
    QTest::newRow("non-ASCII bytes")
        << Report::Started << QByteArray("J\xc3\xa4ger") << QByteArray("\xff") << quint64(0) << quint64(1)
        << clientId << QByteArray("/start.php?currentsize=0&totalsize=1&uuid=ID&filename=J%C3%A4ger_%FF");
    QTest::newRow("other characters outside URIs")
        << Report::Started << QByteArray("<\"{|}\\^`>") << QByteArray("en") << quint64(0) << quint64(1)
        << clientId
        << QByteArray("/start.php?currentsize=0&totalsize=1&uuid=ID&filename=%3C%22%7B%7C%7D%5C%5E%60%3E_en");
    // "%41" is an escaped "A" and "%7e" has lowercase digits; neither is decoded or rewritten in
    // capitals, as a normalizing URL class might do.
    QTest::newRow("escapes go out byte for byte")
        << Report::Started << QByteArray("a%41b%7ec%2e%2fd") << QByteArray("en") << quint64(0) << quint64(1)
        << clientId << QByteArray("/start.php?currentsize=0&totalsize=1&uuid=ID&filename=a%41b%7ec%2e%2fd_en");
    // The parameter stays in the target with nothing after its equals sign.
    QTest::newRow("without a client id")
        << Report::Started << QByteArray("X") << QByteArray("en") << quint64(0) << quint64(5) << QByteArray()
        << QByteArray("/start.php?currentsize=0&totalsize=5&uuid=&filename=X_en");
}

void TestTracker::reportText()
{
    QFETCH(Report, report);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, locale);
    QFETCH(quint64, current);
    QFETCH(quint64, total);
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, target);

    storeClientId(id);
    // Makes sure that the settings have taken up the row's id, or its absence, before the report
    // reads it.
    QCOMPARE(Settings::instance()->getClientID().isNull(), id.isEmpty());
    send(*m_tracker, report, name, locale, current, total);
    QVERIFY(QTest::qWaitFor([this] { return !m_server->requests().isEmpty(); }, 10000));
    // Leaves time for a second, unwanted request to arrive; without it the count below could be
    // taken too early to notice one.
    QTest::qWait(50);
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("GET"));
    // Puts the row's id in wherever the capitals "ID" stand, so a row's name or locale must not
    // contain them. With an empty id "uuid=ID&" becomes "uuid=&".
    QCOMPARE(requests.first().target, target.replace("ID", id));
    QCOMPARE(requests.first().version, QByteArray("HTTP/1.1"));
    // The site's name, not the address connected to.
    QCOMPARE(requests.first().header("Host"), Tracker::statisticsSiteHost);
    QVERIFY(!requests.first().hasHeader("Authorization"));
}

void TestTracker::reportsOneAfterAnotherInCallOrder()
{
    // A slow answer, an error status and a connection dropped before its
    // answer: none of them holds back or reorders what follows.
    constexpr int slowMs = 300;
    QElapsedTimer clock;
    clock.start();
    auto arrivals = std::make_shared<QList<qint64>>();
    // Builds a route handler that notes when a request came in and then gives the fixed response.
    // A copied timer keeps its start time, so the handlers count from the same moment. The list is
    // shared because the routes stay with m_server after this function has returned.
    const auto timed = [clock, arrivals](const HttpFixtureResponse &response) {
        return [clock, arrivals, response](const HttpFixtureRequest &) {
            arrivals->append(clock.elapsed());
            return response;
        };
    };
    m_server->route(QStringLiteral("/start.php"), timed(HttpFixtureResponse::ok("slow").delay(slowMs)));
    m_server->route(QStringLiteral("/resume.php"), timed(HttpFixtureResponse::status(500, "oops")));
    m_server->route(QStringLiteral("/abort.php"), timed(HttpFixtureResponse::ok("cut short").closeAfter(2)));
    m_server->route(QStringLiteral("/end.php"), timed(HttpFixtureResponse::ok("fine").delay(slowMs)));

    // The calls follow one another without waiting for answers, so putting the reports in a queue
    // is left to the tracker. The last one takes the slow route again, but the test waits just for
    // its arrival.
    m_tracker->downloadStarted("g", "en", 100);
    m_tracker->downloadResumed("g", "en", 10, 100);
    m_tracker->downloadStopped("g", "en", 20, 100);
    m_tracker->downloadFinished("g", "en", 100);
    m_tracker->downloadStarted("h", "en", 200);

    QVERIFY(QTest::qWaitFor([this] { return m_server->requests().size() >= 5; }, 10000));
    QTest::qWait(100);
    QStringList order;
    // Cuts the target before "&uuid", since path and sizes tell the reports apart: the two starts
    // differ in totalsize=100 and totalsize=200.
    for (const HttpFixtureRequest &request : m_server->requests())
        order << QString::fromLatin1(request.target.left(request.target.indexOf("&uuid")));
    QCOMPARE(order, (QStringList{"/start.php?currentsize=0&totalsize=100", "/resume.php?currentsize=10&totalsize=100",
                                 "/abort.php?currentsize=20&totalsize=100", "/end.php?currentsize=100&totalsize=100",
                                 "/start.php?currentsize=0&totalsize=200"}));
    // Each report leaves only once the one before it has its answer.
    QCOMPARE(arrivals->size(), 5);
    // The first answer is held back for 300 ms, so the second request may come no sooner than 280
    // ms after the first; 20 ms are left for timer inaccuracy. The fourth and fifth are compared
    // in the same way.
    QVERIFY2(arrivals->at(1) - arrivals->at(0) >= slowMs - 20, qPrintable(QString::number(arrivals->at(1))));
    QVERIFY2(arrivals->at(4) - arrivals->at(3) >= slowMs - 20, qPrintable(QString::number(arrivals->at(4))));
}

void TestTracker::overlongReportNotSent()
{
    // Has to exist before the reports are made, or the warning would go by uncaught.
    LogCapture log;
    const QByteArray fixed = "/start.php?currentsize=0&totalsize=1&uuid=" + clientId + "&filename=_en";
    // The fixed part is 119 characters long, 64 of them the client id. With the limit at 1023, one
    // below the length named in the warning, 904 letters fill the path exactly and the 905 of the
    // overlong name exceed it by one.
    const QByteArray fitting(Tracker::maxTrackPathLength - fixed.size(), 'n');
    const QByteArray overlong = fitting + 'n';

    // The overlong report goes first: were it sent, it would arrive ahead of the fitting one and
    // spoil the count and the length below.
    m_tracker->downloadStarted(overlong, "en", 1);
    m_tracker->downloadStarted(fitting, "en", 1);
    QVERIFY(QTest::qWaitFor([this] { return !m_server->requests().isEmpty(); }, 10000));
    QTest::qWait(100);
    const QList<HttpFixtureRequest> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().target.size(), Tracker::maxTrackPathLength);
    QVERIFY(requests.first().target.endsWith(fitting + "_en"));
    QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("Track path of 1024 characters is too long, not sent")));
}

// The statistics server's cookie never comes back, and no header but "Host"
// goes with a report.
void TestTracker::onlyTheHostHeader()
{
    m_server->route(QStringLiteral("/start.php"), HttpFixtureResponse::ok("counted").setCookie("visit=1; Path=/"));
    // It takes two reports to see this: the cookie arrives with the answer to the first, so the
    // second is the one that could send it back.
    m_tracker->downloadStarted("g", "en", 1);
    m_tracker->downloadFinished("g", "en", 1);
    QVERIFY(QTest::qWaitFor([this] { return m_server->requests().size() >= 2; }, 10000));
    for (const HttpFixtureRequest &request : m_server->requests()) {
        QStringList names;
        for (const auto &header : request.headers)
            names << QString::fromLatin1(header.first);
        // Comparing the whole list also catches headers that an HTTP library adds by itself, such
        // as User-Agent or Accept-Encoding.
        QCOMPARE(names, QStringList{QStringLiteral("Host")});
    }
}

// A server that answers one byte at a time never ends its answer: the report
// ends its time limit after it was sent, and the next one goes out.
void TestTracker::tricklingAnswerEndsAtTheDeadline()
{
    QTcpServer trickler;
    QVERIFY(trickler.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> connections;
    auto received = std::make_shared<QList<QByteArray>>();
    connect(&trickler, &QTcpServer::newConnection, this, [&trickler, &connections, received] {
        while (QTcpSocket *connection = trickler.nextPendingConnection()) {
            // The handler keeps the position and not a reference, because a later append() may
            // move the list's elements.
            const int index = received->size();
            received->append(QByteArray());
            connections.append(connection);
            // The shared list is captured by value: the sockets belong to the server, which is
            // destroyed after this function's own pointer to the list.
            connect(connection, &QTcpSocket::readyRead, connection,
                    [connection, received, index] { (*received)[index] += connection->readAll(); });
        }
    });
    // Declared after the list of connections and so destroyed before it; a tick cannot reach a
    // list that is gone.
    QTimer drip;
    connect(&drip, &QTimer::timeout, this, [&connections] {
        for (QTcpSocket *connection : qAsConst(connections)) {
            if (connection->state() == QAbstractSocket::ConnectedState)
                connection->write("H");
        }
    });
    // A byte every 50 ms keeps the connection busy, so a limit on idle time would not run out
    // within the second; a limit on the whole request does.
    drip.start(50);

    constexpr int deadlineMs = 1000;
    Tracker tracker(QStringLiteral("127.0.0.1"), trickler.serverPort());
    tracker.setRequestTimeout(std::chrono::milliseconds(deadlineMs));
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    tracker.downloadStarted("first", "en", 1);
    tracker.downloadFinished("second", "en", 1);
    // Waits for the blank line that ends the second request's headers. The size is tested first,
    // as at(1) needs two entries.
    QVERIFY(QTest::qWaitFor([received] { return received->size() >= 2 && received->at(1).contains("\r\n\r\n"); },
                            15000));
    // A coarse timer may fire up to 5% early.
    QVERIFY2(clock.elapsed() >= deadlineMs * 95 / 100, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(received->at(0).startsWith("GET /start.php?"));
    QVERIFY(received->at(1).startsWith("GET /end.php?"));
    QVERIFY(log.contains(QStringLiteral("WARN"), QStringLiteral("No answer to the statistics report after 1000 ms, "
                                                                "ending it")));
}

void TestTracker::ticks_data()
{
    QTest::addColumn<quint32>("from");
    QTest::addColumn<quint32>("to");
    QTest::addColumn<double>("seconds");

    QTest::newRow("same") << 5000u << 5000u << 0.0;
    QTest::newRow("later") << 1000u << 3500u << 2.5;
    // The difference is taken modulo 2^32: 0x100 - 0xFFFFFF00 gives 0x200, that is 512 ms.
    QTest::newRow("across the wrap") << 0xFFFFFF00u << 0x100u << 0.512;
    QTest::newRow("earlier") << 3000u << 1000u << -2.0;
    // Read as a signed 32-bit number, a difference of 0x80000000 is -2^31 ms. Spans have to stay
    // below about 24.8 days to come out positive.
    QTest::newRow("half the counter reads as negative") << 0u << 0x80000000u << -2147483.648;
}

void TestTracker::ticks()
{
    QFETCH(quint32, from);
    QFETCH(quint32, to);
    QFETCH(double, seconds);
    QCOMPARE(secondsBetweenTicks(from, to), seconds);
}

void TestTracker::secondsSinceInit()
{
    // Clocks started just before and just after, read just after and just
    // before: however long the machine takes in between, the figure lies
    // between them (each count may have cut off a millisecond).
    QElapsedTimer outer;
    outer.start();
    m_tracker->init();
    QElapsedTimer inner;
    inner.start();
    QTest::qWait(250);
    const qint64 atLeast = inner.elapsed();
    const double seconds = m_tracker->getSecondsSinceInit();
    const qint64 atMost = outer.elapsed();
    // The bounds are in milliseconds and the figure in seconds. If the inner clock reads 250,
    // anything from 0.248 up passes the lower bound.
    QVERIFY2(seconds >= (atLeast - 2) / 1000.0 && seconds <= (atMost + 2) / 1000.0,
             qPrintable(QStringLiteral("%1 not within %2..%3 ms").arg(seconds).arg(atLeast).arg(atMost)));
}

void TestTracker::secondsBeforeInitCountFromSystemStart()
{
    // The kernel's own figure of the time since start, read independently.
    // Read just before and just after, in hundredths of a second.
    const auto systemSeconds = [] {
        QFile uptime(QStringLiteral("/proc/uptime"));
        // The first field of the file is the uptime in seconds. A file that cannot be opened gives
        // -1, which fails the check on the first reading.
        return uptime.open(QIODevice::ReadOnly) ? uptime.readAll().split(' ').first().toDouble() : -1.0;
    };
    const double before = systemSeconds();
    // This tracker is fresh from the test's init() slot and its own init() has not been called, so
    // the figure counts from tick zero.
    const double seconds = m_tracker->getSecondsSinceInit();
    const double after = systemSeconds();
    QVERIFY(before >= 0);
    // Past 2147483647 ms the signed difference turns negative and the comparison would fail. The
    // later reading is tested, being the larger of the two.
    if (after * 1000 >= double(std::numeric_limits<qint32>::max()))
        QSKIP("the tick counter reads negative after 24.8 days of uptime");
    QVERIFY2(seconds >= before - 0.01 && seconds <= after + 0.01,
             qPrintable(QStringLiteral("%1 not within %2..%3").arg(seconds).arg(before).arg(after)));
}

void TestTracker::oneInstance()
{
    Tracker *first = Tracker::instance();
    QCOMPARE(Tracker::instance(), first);
    QCOMPARE(first->objectName(), QStringLiteral("Tracker"));
    // Without a parent, no other QObject deletes the shared instance along with its children.
    QVERIFY(!first->parent());
}

QTEST_MAIN(TestTracker)
#include "tst_tracker.moc"
