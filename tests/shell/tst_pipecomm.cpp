#include "shell/PipeComm.h"

#include "platform/NamedMutex.h"
#include "platform/ProgramIdentity.h"
#include "platform/UserSocket.h"
#include "support/base/TestPrograms.h"
#include "support/logs/LogCapture.h"
#include "support/processes/LineProcess.h"
#include "support/processes/ProcessFixtures.h"

#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString kPeer = TestSupport::TestPrograms::path(QStringLiteral("pipecomm_peer"));
constexpr int kWaitMs = 15000;

QString socketPath(const QString &channel)
{
    return Platform::UserSocket::path(channel + QStringLiteral("_Pipe"));
}

// A server channel of a name of its own, whose handlers record "CMD:argument".
class ServedChannel final
{
public:
    explicit ServedChannel(const QStringList &commands = {QStringLiteral("MAXW"), QStringLiteral("ABCD")})
        : name(ProcessFixtures::uniqueName(QStringLiteral("pipe")))
        , channel(new PipeComm(name.toStdString()))
    {
        for (const QString &command : commands) {
            channel->registerCommand(command.toStdString(), [this, command](const std::string &argument) {
                calls.append(command + QLatin1Char(':')
                             + QString::fromLatin1(argument.data(), int(argument.size())));
            });
        }
    }

    ~ServedChannel() { delete channel; }
    ServedChannel(const ServedChannel &) = delete;
    ServedChannel &operator=(const ServedChannel &) = delete;

    // A connection from this process, connected before the call returns.
    std::unique_ptr<QLocalSocket> connectPeer() const
    {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(socketPath(name));
        return socket->waitForConnected(kWaitMs) ? std::move(socket) : nullptr;
    }

    QString name;
    QPointer<PipeComm> channel;
    QStringList calls;
};

// The number of bytes the channel has read so far, from its log.
qint64 bytesRead(const LogCapture &log)
{
    qint64 total = 0;
    for (const QString &message : log.leveledMessages(QStringLiteral("PipeComm"))) {
        if (message.startsWith(QLatin1String("TRACE Got: ")))
            total += message.section(QLatin1Char(' '), 2, 2).toLongLong();
    }
    return total;
}

// Writes the bytes and waits until the channel has read every byte written
// to it so far (written counts them).
bool send(QLocalSocket &socket, const QByteArray &bytes, const LogCapture &log, qint64 &written)
{
    socket.write(bytes);
    if (!socket.waitForBytesWritten(kWaitMs) && socket.bytesToWrite() > 0)
        return false;
    written += bytes.size();
    return QTest::qWaitFor([&] { return bytesRead(log) >= written; }, kWaitMs);
}

int countOf(const LogCapture &log, const QString &leveledMessage)
{
    return log.leveledMessages(QStringLiteral("PipeComm")).count(leveledMessage);
}

// Runs an event loop of its own until the condition holds or the time is up,
// as a handler showing a message box would (QTest's waits also delete what
// was handed to deferred deletion, which no plain event loop does).
bool runOwnLoopUntil(const std::function<bool()> &condition)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    poll.start(5);
    loop.exec();
    return condition();
}

// A connection that the channel has taken, as its current one or a waiting one.
std::unique_ptr<QLocalSocket> connectTaken(const ServedChannel &served, const LogCapture &log)
{
    const auto taken = [&log] {
        return countOf(log, QStringLiteral("DEBUG Receiving incoming connection."))
               + countOf(log, QStringLiteral("WARN Second incoming connection ignored."));
    };
    const int before = taken();
    std::unique_ptr<QLocalSocket> socket = served.connectPeer();
    if (!socket || !QTest::qWaitFor([&] { return taken() > before; }, kWaitMs))
        return nullptr;
    return socket;
}

// A current connection and one that waits behind it, having sent its bytes.
bool connectCurrentAndWaiting(const ServedChannel &served, const LogCapture &log, const QByteArray &waitingSends,
                              std::unique_ptr<QLocalSocket> &current, std::unique_ptr<QLocalSocket> &waiting)
{
    current = connectTaken(served, log);
    waiting = current ? connectTaken(served, log) : nullptr;
    if (!waiting || countOf(log, QStringLiteral("WARN Second incoming connection ignored.")) != 1)
        return false;
    waiting->write(waitingSends);
    return waiting->waitForBytesWritten(kWaitMs);
}

// A child process running the fixture with its log on standard error.
struct PeerRun
{
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

PeerRun runPeer(const QStringList &arguments)
{
    PeerRun run;
    QProcess process;
    process.start(kPeer, arguments);
    // The child may send to this process's channel: keep it answering.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kWaitMs))
        process.kill();
    process.waitForFinished(kWaitMs);
    if (process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

// A line of the child's debugger output: "(+...ms) LEVEL [thread][PipeComm] ##]  message".
bool hasLogLine(const QByteArray &errors, const QByteArray &level, const QByteArray &message)
{
    for (const QByteArray &line : errors.split('\n')) {
        if (line.contains("ms) " + level.leftJustified(5, ' ') + " [")
            && line.endsWith("][PipeComm] ##]  " + message))
            return true;
    }
    return false;
}

// A socket file as a server that was killed leaves it: bound, never removed.
bool leaveStaleSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (fd < 0 || encoded.size() >= int(sizeof(address.sun_path)))
        return false;
    qstrcpy(address.sun_path, encoded.constData());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class TestPipeComm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void instanceIsProcessWide();
    void streams_data();
    void streams();
    void unregisteredCommandRetiresConnection();
    void inputOutlivesItsConnection_data();
    void inputOutlivesItsConnection();
    void inputIsBoundByTheLongestMessage_data();
    void inputIsBoundByTheLongestMessage();
    void waitingConnectionIsPromoted_data();
    void waitingConnectionIsPromoted();
    void promotedConnectionWhosePeerLeftIsRetired();
    void floodingConnectionIsCutOff_data();
    void floodingConnectionIsCutOff();
    void idleConnectionsHoldNothingBack_data();
    void idleConnectionsHoldNothingBack();
    void handlerDeletesChannel();
    void handlerRunsEventLoopWhileConnectionsChange();
    void socketIsPrivateAndStaleFileReplaced();
    void connectionOfAnotherUserIsRefused();
    void withoutMutexNothingListens();
    void registrationRules_data();
    void registrationRules();
    void secondProcessSendsAndExits();
    void secondProcessWithoutServerExits();
};

void TestPipeComm::initTestCase()
{
    Platform::ProgramIdentity::apply();
    // The children log everything to standard error.
    QSettings().setValue(QStringLiteral("MainApp/LogThreshold"), QStringLiteral("TRACE"));
    QSettings().sync();
}

void TestPipeComm::instanceIsProcessWide()
{
    LogCapture log;
    PipeComm *channel = PipeComm::instance();
    QVERIFY(channel);
    QCOMPARE(PipeComm::instance(), channel);
    QStringList accessLines;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.message.endsWith(QLatin1String(") PipeComm singleton"))) {
            QCOMPARE(line.level, QStringLiteral("TRACE"));
            QCOMPARE(line.logger, QStringLiteral("PipeComm"));
            QCOMPARE(line.message, QStringLiteral("(%1:%2) PipeComm singleton").arg(line.file, line.line));
            QVERIFY(line.file.endsWith(QLatin1String("PipeComm.cpp")));
            accessLines << line.message;
        }
    }
    QCOMPARE(accessLines.size(), 2);
    QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("VLX is not running. Started pipe server")));
    QVERIFY(QFileInfo(socketPath(QStringLiteral("VelmorineLive"))).exists());
}

// Chunks written one after the other on one connection; after each, the
// handler calls made so far.
void TestPipeComm::streams_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QList<QStringList>>("calls");

    QTest::newRow("one message") << QByteArrayList{"MAXW\x03"} << QList<QStringList>{{"MAXW:"}};
    QTest::newRow("argument") << QByteArrayList{"ABCDhello world\x03"}
                              << QList<QStringList>{{"ABCD:hello world"}};
    QTest::newRow("split over two reads")
        << QByteArrayList{"MA", "XW\x03"} << QList<QStringList>{{}, {"MAXW:"}};
    QTest::newRow("argument split at its terminator")
        << QByteArrayList{"ABCDab", "c", "\x03"} << QList<QStringList>{{}, {}, {"ABCD:abc"}};
    QTest::newRow("two messages in one read: the second waits for more bytes")
        << QByteArrayList{"MAXW\x03"
                          "ABCDx\x03",
                          "M"}
        << QList<QStringList>{{"MAXW:"}, {"MAXW:", "ABCD:x"}};
    QTest::newRow("four bytes ending in the terminator wait")
        << QByteArrayList{"ABC\x03"} << QList<QStringList>{{}};
    QTest::newRow("bytes of any value in the argument")
        << QByteArrayList{QByteArray("ABCD\x00\x01\xff", 7) + "\x03"}
        << QList<QStringList>{{QStringLiteral("ABCD:") + QString::fromLatin1("\x00\x01\xff", 3)}};
}

void TestPipeComm::streams()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QList<QStringList>, calls);
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> peer = served.connectPeer();
    QVERIFY(peer);
    qint64 written = 0;
    for (int i = 0; i < chunks.size(); ++i) {
        QVERIFY(send(*peer, chunks.at(i), log, written));
        QCOMPARE(served.calls, calls.at(i));
    }
}

// The connection is retired: it is closed at once, so what it would send
// later is never read, and the next incoming connection is served.
void TestPipeComm::unregisteredCommandRetiresConnection()
{
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> retired = served.connectPeer();
    QVERIFY(retired);
    qint64 written = 0;
    QVERIFY(send(*retired, "XXXXarg\x03", log, written));
    QCOMPARE(countOf(log, QStringLiteral("TRACE Queued disconnected for deletion")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(retired->state(), QLocalSocket::UnconnectedState, kWaitMs);

    std::unique_ptr<QLocalSocket> next = served.connectPeer();
    QVERIFY(next);
    QVERIFY(send(*next, "MAXW\x03", log, written));
    QCOMPARE(served.calls, QStringList{QStringLiteral("MAXW:")});
}

// The input is the channel's: a complete message that a peer left in it
// when it went is handled with the next bytes; what a peer retired for an
// unknown command sent goes with it.
void TestPipeComm::inputOutlivesItsConnection_data()
{
    QTest::addColumn<QByteArray>("firstSends");
    QTest::addColumn<QStringList>("callsAfterFirst");
    QTest::addColumn<QStringList>("callsAfterNext");
    QTest::newRow("complete message left by a departed peer")
        << QByteArray("MAXW\x03"
                      "ABCDleft\x03")
        << QStringList{"MAXW:"} << QStringList{"MAXW:", "ABCD:left"};
    QTest::newRow("sent behind an unknown command") << QByteArray("NONE\x03"
                                                                  "ABCDleft\x03")
                                                    << QStringList() << QStringList{"ABCD:next"};
}

void TestPipeComm::inputOutlivesItsConnection()
{
    QFETCH(QByteArray, firstSends);
    QFETCH(QStringList, callsAfterFirst);
    QFETCH(QStringList, callsAfterNext);
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> first = served.connectPeer();
    QVERIFY(first);
    qint64 written = 0;
    QVERIFY(send(*first, firstSends, log, written));
    QCOMPARE(served.calls, callsAfterFirst);
    first->disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(countOf(log, QStringLiteral("TRACE Queued disconnected for deletion")), 1, kWaitMs);

    std::unique_ptr<QLocalSocket> next = served.connectPeer();
    QVERIFY(next);
    QVERIFY(send(*next, "ABCDnext\x03", log, written));
    QCOMPARE(served.calls, callsAfterNext);
}

// Input that reaches the longest message without its end goes with its
// connection; the next peer is served from a fresh input.
void TestPipeComm::inputIsBoundByTheLongestMessage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("calls");
    const int longest = int(PipeComm::MaxMessageLength);
    QTest::newRow("the longest message")
        << "ABCD" + QByteArray(longest - 5, 'x') + '\x03'
        << QStringList{"ABCD:" + QString(longest - 5, 'x'), "MAXW:"};
    QTest::newRow("as long without its end") << "ABCD" + QByteArray(longest - 4, 'x') << QStringList{"MAXW:"};
}

void TestPipeComm::inputIsBoundByTheLongestMessage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, calls);
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> first = served.connectPeer();
    QVERIFY(first);
    qint64 written = 0;
    QVERIFY(send(*first, bytes, log, written));
    // A first peer that keeps its connection leaves the next one waiting.
    first->disconnectFromServer();
    std::unique_ptr<QLocalSocket> next = served.connectPeer();
    QVERIFY(next);
    QVERIFY(send(*next, "MAXW\x03", log, written));
    QCOMPARE(served.calls, calls);
}

void TestPipeComm::waitingConnectionIsPromoted_data()
{
    QTest::addColumn<QByteArray>("firstEnds");
    QTest::newRow("first disconnects") << QByteArray();
    QTest::newRow("first sends an unregistered command") << QByteArray("NONE\x03");
}

void TestPipeComm::waitingConnectionIsPromoted()
{
    QFETCH(QByteArray, firstEnds);
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> first;
    std::unique_ptr<QLocalSocket> second;
    QVERIFY(connectCurrentAndWaiting(served, log, "MAXW\x03", first, second));

    // The first is read to its end, the waiting one not at all.
    qint64 written = 0;
    QVERIFY(send(*first, "ABCD1\x03", log, written));
    QCOMPARE(served.calls, QStringList{QStringLiteral("ABCD:1")});

    if (firstEnds.isEmpty())
        first->disconnectFromServer();
    else
        first->write(firstEnds);
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, (QStringList{QStringLiteral("ABCD:1"), QStringLiteral("MAXW:")}),
                              kWaitMs);
    // Now the second is current and read as it sends.
    second->write("ABCD2\x03");
    QTRY_COMPARE_WITH_TIMEOUT(served.calls.size(), 3, kWaitMs);
    QCOMPARE(served.calls.last(), QStringLiteral("ABCD:2"));
}

// What the channel's ends of its connections hold unread.
qint64 bytesHeld(const ServedChannel &served)
{
    qint64 held = 0;
    for (const QLocalSocket *socket : served.channel->findChildren<QLocalSocket *>())
        held += socket->bytesAvailable();
    return held;
}

void TestPipeComm::floodingConnectionIsCutOff_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::newRow("after an unregistered command") << QByteArray("NONE\x03");
    QTest::newRow("without a message end") << QByteArray();
}

// A connection the channel has retired is closed at once, before any later
// connection comes: it must not go on filling memory with what it sends.
void TestPipeComm::floodingConnectionIsCutOff()
{
    QFETCH(QByteArray, first);
    // The flood is not traced.
    const LogCapture log(log4cxx::Level::getDebug());
    ServedChannel served;
    std::unique_ptr<QLocalSocket> flooder = served.connectPeer();
    QVERIFY(flooder);
    flooder->write(first + QByteArray(8 << 20, 'x'));
    QTRY_COMPARE_WITH_TIMEOUT(flooder->state(), QLocalSocket::UnconnectedState, kWaitMs);
    QVERIFY(bytesHeld(served) <= qint64(PipeComm::MaxMessageLength));

    std::unique_ptr<QLocalSocket> later = served.connectPeer();
    QVERIFY(later);
    later->write("MAXW\x03");
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, QStringList{QStringLiteral("MAXW:")}, kWaitMs);
}

void TestPipeComm::idleConnectionsHoldNothingBack_data()
{
    QTest::addColumn<QByteArray>("waiting");
    QTest::newRow("a later message") << QByteArray("MAXW\x03");
    // Waiting, it may hold one message's worth; once its turn comes it goes.
    QTest::newRow("a flood behind it") << QByteArray(8 << 20, 'x');
}

// A peer that connects and sends nothing is dropped after the instance
// messages' time, and what waits behind it is served.
void TestPipeComm::idleConnectionsHoldNothingBack()
{
    QFETCH(QByteArray, waiting);
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> idle = connectTaken(served, log);
    QVERIFY(idle);
    std::unique_ptr<QLocalSocket> second = connectTaken(served, log);
    QVERIFY(second);
    QCOMPARE(countOf(log, QStringLiteral("WARN Second incoming connection ignored.")), 1);
    second->write(waiting);
    const bool flood = waiting.size() > int(PipeComm::MaxMessageLength);
    if (flood) {
        QTRY_VERIFY_WITH_TIMEOUT(bytesHeld(served) >= qint64(PipeComm::MaxMessageLength), kWaitMs);
        QCOMPARE(bytesHeld(served), qint64(PipeComm::MaxMessageLength));
        QVERIFY(second->bytesToWrite() > 0);
    } else {
        second->disconnectFromServer();
    }

    QTRY_COMPARE_WITH_TIMEOUT(idle->state(), QLocalSocket::UnconnectedState, kWaitMs);
    std::unique_ptr<QLocalSocket> later;
    if (flood) {
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QLocalSocket::UnconnectedState, kWaitMs);
        later = served.connectPeer();
        QVERIFY(later);
        later->write("MAXW\x03");
    }
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, QStringList{QStringLiteral("MAXW:")}, kWaitMs);
}

// A waiting connection whose peer has gone is read once promoted and then
// retired, so that the one behind it is served.
void TestPipeComm::promotedConnectionWhosePeerLeftIsRetired()
{
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> first;
    std::unique_ptr<QLocalSocket> gone;
    QVERIFY(connectCurrentAndWaiting(served, log, "ABCDgone\x03", first, gone));
    gone->disconnectFromServer();
    std::unique_ptr<QLocalSocket> third = connectTaken(served, log);
    QVERIFY(third);
    // The server side has seen the departure while the connection waits.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const QLocalSocket *socket : served.channel->findChildren<QLocalSocket *>())
                if (socket->state() == QLocalSocket::UnconnectedState)
                    return true;
            return false;
        }(),
        kWaitMs);

    first->disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, QStringList{QStringLiteral("ABCD:gone")}, kWaitMs);
    third->write("ABCDthird\x03");
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, (QStringList{QStringLiteral("ABCD:gone"), QStringLiteral("ABCD:third")}),
                              kWaitMs);
}

// A handler may destroy the channel that calls it, from inside the socket's
// signal; the connections then close.
void TestPipeComm::handlerDeletesChannel()
{
    LogCapture log;
    ServedChannel served;
    QPointer<QLocalSocket> reading;
    bool survived = false;
    served.channel->registerCommand("QUIT", [&](const std::string &) {
        delete served.channel;
        // The socket whose signal called the handler goes only later.
        survived = !reading.isNull();
    });
    std::unique_ptr<QLocalSocket> peer = connectTaken(served, log);
    QVERIFY(peer);
    const QList<QLocalSocket *> accepted = served.channel->findChildren<QLocalSocket *>();
    QCOMPARE(accepted.size(), 1);
    reading = accepted.first();
    std::unique_ptr<QLocalSocket> waiting = connectTaken(served, log);
    QVERIFY(waiting);

    peer->write("QUIT\x03MAXW\x03");
    QTRY_VERIFY_WITH_TIMEOUT(served.channel.isNull(), kWaitMs);
    QVERIFY(survived);
    QTRY_VERIFY_WITH_TIMEOUT(reading.isNull(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QLocalSocket::UnconnectedState, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(waiting->state(), QLocalSocket::UnconnectedState, kWaitMs);
    QVERIFY(served.calls.isEmpty());
    // The name is free again: this process serves it anew.
    PipeComm again(served.name.toStdString());
    QVERIFY(served.connectPeer());
}

// While a handler runs an event loop of its own (a message box would), its
// connection ends and new ones come: the retired socket, still inside its
// signal, must survive until the handler has returned.
void TestPipeComm::handlerRunsEventLoopWhileConnectionsChange()
{
    LogCapture log;
    ServedChannel served;
    std::unique_ptr<QLocalSocket> peer = connectTaken(served, log);
    std::unique_ptr<QLocalSocket> later;
    QVERIFY(peer);
    // The channel's end of the connection.
    const QList<QLocalSocket *> accepted = served.channel->findChildren<QLocalSocket *>();
    QCOMPARE(accepted.size(), 1);
    const QPointer<QLocalSocket> retired = accepted.first();
    bool loopDone = false;
    bool sawDisconnect = false;
    bool sawNext = false;
    bool survived = false;
    served.channel->registerCommand("WAIT", [&](const std::string &) {
        peer->disconnectFromServer();
        sawDisconnect = runOwnLoopUntil([&] { return countOf(log, QStringLiteral("DEBUG Disconnected")) == 1; });
        later = served.connectPeer();
        sawNext = runOwnLoopUntil(
            [&] { return countOf(log, QStringLiteral("DEBUG Receiving incoming connection.")) == 2; });
        survived = !retired.isNull();
        loopDone = true;
    });
    peer->write("WAIT\x03");
    QTRY_VERIFY_WITH_TIMEOUT(loopDone, kWaitMs);
    QVERIFY(sawDisconnect);
    QVERIFY(sawNext);
    QVERIFY(survived);
    QVERIFY(later);
    QCOMPARE(countOf(log, QStringLiteral("DEBUG Receiving incoming connection.")), 2);
    later->write("ABCDafter\x03");
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, QStringList{QStringLiteral("ABCD:after")}, kWaitMs);
    // The next connection deletes it.
    QVERIFY(!retired.isNull());
    std::unique_ptr<QLocalSocket> third = served.connectPeer();
    QVERIFY(third);
    QTRY_VERIFY_WITH_TIMEOUT(retired.isNull(), kWaitMs);
}

void TestPipeComm::socketIsPrivateAndStaleFileReplaced()
{
    const QString name = ProcessFixtures::uniqueName(QStringLiteral("pipe"));
    QVERIFY(leaveStaleSocket(socketPath(name)));

    LogCapture log;
    PipeComm channel(name.toStdString());
    QStringList calls;
    channel.registerCommand("MAXW", [&calls](const std::string &argument) {
        calls.append(QString::fromStdString(argument));
    });
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(socketPath(name)).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    QLocalSocket peer;
    peer.connectToServer(socketPath(name));
    QVERIFY(peer.waitForConnected(kWaitMs));
    peer.write("MAXW\x03");
    QTRY_COMPARE_WITH_TIMEOUT(calls, QStringList{QString()}, kWaitMs);
    QVERIFY(log.contains(QStringLiteral("INFO"), QStringLiteral("VLX is not running. Started pipe server")));
}

// A process of another user that reaches the socket (a runtime folder that
// others may enter) is not listened to.
void TestPipeComm::connectionOfAnotherUserIsRefused()
{
    if (!ProcessFixtures::runningAsRoot())
        QSKIP("needs root to run a process as another user");
    // The sandbox's runtime folder lies where the other user cannot go at all.
    QTemporaryDir runtime(QStringLiteral("/tmp/vlx-runtime-XXXXXX"));
    QVERIFY(runtime.isValid());
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const auto restore = qScopeGuard([&savedRuntime] { qputenv("XDG_RUNTIME_DIR", savedRuntime); });

    LogCapture log;
    ServedChannel served;
    QCOMPARE(::chmod(QFile::encodeName(runtime.path()).constData(), 0711), 0);
    QCOMPARE(::chmod(QFile::encodeName(socketPath(served.name)).constData(), 0666), 0);

    ProcessFixtures::SharedProgramFolder programs;
    QVERIFY(programs.isValid());
    ProcessFixtures::ProcessGuard guard;
    const QString peer = programs.copy(QStringLiteral("local_socket_peer"), QStringLiteral("local_socket_peer"));
    const qint64 pid = guard.start(peer, {socketPath(served.name), QStringLiteral("MAXW\x03")},
                                   ProcessFixtures::kOtherUid);
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("WARN"), QStringLiteral("Connection from another user refused")),
                             kWaitMs);
    // Refused means closed: the peer sees the end at once.
    QVERIFY(ProcessFixtures::waitUntilEnded(pid));
    QVERIFY(served.calls.isEmpty());

    // This user is served as before.
    std::unique_ptr<QLocalSocket> own = served.connectPeer();
    QVERIFY(own);
    own->write("MAXW\x03");
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, QStringList{QStringLiteral("MAXW:")}, kWaitMs);
}

// A runtime folder that others may enter holds no mutex: the channel cannot
// tell whether a socket file there is a live server's, so it leaves it.
void TestPipeComm::withoutMutexNothingListens()
{
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QCOMPARE(::chmod(QFile::encodeName(runtime.path()).constData(), 0755), 0);
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const auto restore = qScopeGuard([&savedRuntime] { qputenv("XDG_RUNTIME_DIR", savedRuntime); });
    const QString name = ProcessFixtures::uniqueName(QStringLiteral("pipe"));
    QVERIFY(leaveStaleSocket(socketPath(name)));

    LogCapture log;
    PipeComm channel(name.toStdString());
    QVERIFY(log.contains(QStringLiteral("ERROR"), QStringLiteral("Pipe mutex not created (status %1), not listening")
                                                       .arg(int(Platform::NamedMutex::Status::PermissionDenied))));
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(socketPath(name)).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QLocalSocket peer;
    peer.connectToServer(socketPath(name));
    QVERIFY(!peer.waitForConnected(kWaitMs));
}

void TestPipeComm::registrationRules_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QByteArray>("fatal");

    QTest::newRow("valid") << QStringList{"MAXW", "a_Z9", "____"} << QByteArray();
    QTest::newRow("duplicate") << QStringList{"MAXW", "MAXW"}
                               << QByteArray("Attempt to register duplicate PipeComm command 'MAXW'");
    QTest::newRow("three characters")
        << QStringList{"MAX"} << QByteArray("Attempt to register PipeComm command 'MAX' with invalid length");
    QTest::newRow("five characters")
        << QStringList{"MAXWW"} << QByteArray("Attempt to register PipeComm command 'MAXWW' with invalid length");
    QTest::newRow("length before characters")
        << QStringList{"M-"} << QByteArray("Attempt to register PipeComm command 'M-' with invalid length");
    QTest::newRow("dash") << QStringList{"MA-W"} << QByteArray("Attempt to register invalid PipeComm command 'MA-W'");
    QTest::newRow("blank") << QStringList{"MA W"} << QByteArray("Attempt to register invalid PipeComm command 'MA W'");
    // Four bytes of UTF-8.
    QTest::newRow("non-ASCII letter")
        << QStringList{QString::fromUtf8("ÄBC")} << QByteArray("Attempt to register invalid PipeComm command 'ÄBC'");
}

void TestPipeComm::registrationRules()
{
    QFETCH(QStringList, commands);
    QFETCH(QByteArray, fatal);
    QStringList arguments{ProcessFixtures::uniqueName(QStringLiteral("pipe"))};
    for (const QString &command : commands)
        arguments << QStringLiteral("--register") << command;
    const PeerRun run = runPeer(arguments);
    if (fatal.isEmpty()) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.output, QByteArray("serving\n"));
        QVERIFY(!run.errors.contains("FATAL"));
    } else {
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.output.isEmpty());
        QVERIFY2(hasLogLine(run.errors, "FATAL", fatal), run.errors.constData());
    }
}

// The second process finds the name taken, sends the five bytes and ends
// with exit code 1.
void TestPipeComm::secondProcessSendsAndExits()
{
    LogCapture log;
    ServedChannel served;
    const PeerRun run = runPeer({served.name, QStringLiteral("--register"), QStringLiteral("ABCD")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.output.isEmpty());
    QVERIFY2(hasLogLine(run.errors, "INFO", "VLX Appears to be running. Sending instructions"), run.errors.constData());
    QTRY_COMPARE_WITH_TIMEOUT(served.calls, QStringList{QStringLiteral("MAXW:")}, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(countOf(log, QStringLiteral("DEBUG Disconnected")), 1, kWaitMs);

    // Two processes: one serves, the next sends to it.
    LineProcess server;
    QVERIFY(server.start(kPeer, {served.name + QStringLiteral("-2"), QStringLiteral("--register"),
                                 QStringLiteral("MAXW"), QStringLiteral("--serve")}));
    QCOMPARE(server.readLine(), QByteArray("serving"));
    QCOMPARE(runPeer({served.name + QStringLiteral("-2")}).exitCode, 1);
    QCOMPARE(server.readLine(), QByteArray("got MAXW:"));
}

// The name is taken but nobody serves it (a server that could not listen).
void TestPipeComm::secondProcessWithoutServerExits()
{
    const QString name = ProcessFixtures::uniqueName(QStringLiteral("pipe"));
    Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
    const Platform::NamedMutex taken = Platform::NamedMutex::create(name + QStringLiteral("_Pipe"), &status);
    QCOMPARE(status, Platform::NamedMutex::Status::Ok);
    const PeerRun run = runPeer({name});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(hasLogLine(run.errors, "FATAL", "Socket error"), run.errors.constData());
    QVERIFY(!QFile::exists(socketPath(name)));
}

QTEST_MAIN(TestPipeComm)
#include "tst_pipecomm.moc"
