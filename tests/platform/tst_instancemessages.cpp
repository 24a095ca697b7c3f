#include "platform/InstanceMessageSender.h"
#include "platform/InstanceMessageServer.h"
#include "platform/UserSocket.h"
#include "support/base/TestPrograms.h"
#include "support/processes/ProcessFixtures.h"

#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using Platform::InstanceMessageSender;
using Platform::InstanceMessageServer;
using Result = InstanceMessageSender::Result;

namespace {

constexpr int kWaitMs = 15000;
const QString kServerProgram = TestSupport::TestPrograms::path(QStringLiteral("instance_server"));

// A connection to the socket that sends nothing; -1 when it could not be had
// within a few seconds (a server that stopped listening).
int idleConnection(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval wait {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end has closed the connection.
bool closedByPeer(int fd)
{
    pollfd entry {fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1)
        return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int countClosed(const std::vector<int> &fds)
{
    return int(std::count_if(fds.begin(), fds.end(), closedByPeer));
}

// A send from a thread of its own, since the server answers from this
// thread's event loop; what the handler had seen when the send returned.
class Send final
{
public:
    Send(const QString &name, const QByteArray &text, const std::atomic<int> &handled, int timeoutMs = kWaitMs)
        : m_thread([=, &handled] {
            m_result = InstanceMessageSender::send(name, text, timeoutMs);
            m_handledAtReturn = handled.load();
            m_done = true;
        })
    {
    }
    ~Send() { m_thread.join(); }
    Send(const Send &) = delete;
    Send &operator=(const Send &) = delete;

    bool finished() { return QTest::qWaitFor([this] { return m_done.load(); }, kWaitMs); }
    Result result() const { return m_result; }
    int handledAtReturn() const { return m_handledAtReturn; }

private:
    std::atomic<bool> m_done {false};
    Result m_result = Result::Failed;
    int m_handledAtReturn = -1;
    std::thread m_thread;
};

// A server of a name of its own that records each text.
struct Served
{
    Served()
        : name(ProcessFixtures::uniqueName(QStringLiteral("instance")))
        , server(new InstanceMessageServer([this](const QByteArray &text) {
            texts.append(text);
            ++handled;
        }))
    {
    }
    ~Served() { delete server; }
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;

    QString name;
    QList<QByteArray> texts;
    std::atomic<int> handled {0};
    QPointer<InstanceMessageServer> server;
};

} // namespace

class TestInstanceMessages : public QObject
{
    Q_OBJECT

private slots:
    void textsArriveAfterTheHandlerRan_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("received");
        QTest::newRow("command") << QByteArray("window:popup") << QByteArray("window:popup");
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
        QTest::newRow("1023 bytes") << QByteArray(1023, 'a') << QByteArray(1023, 'a');
        QTest::newRow("1024 bytes arrive as 1023") << QByteArray(1023, 'a') + 'b' << QByteArray(1023, 'a');
        QTest::newRow("UTF-8") << QByteArray("exec:Z\xc3\xa9phyra") << QByteArray("exec:Z\xc3\xa9phyra");
    }
    void textsArriveAfterTheHandlerRan()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, received);
        Served served;
        QVERIFY(served.server->listen(served.name));
        Send send(served.name, text, served.handled);
        QVERIFY(send.finished());
        QCOMPARE(send.result(), Result::Handled);
        QCOMPARE(send.handledAtReturn(), 1);
        QCOMPARE(served.texts, QList<QByteArray>{received});
    }

    void socketIsPrivate()
    {
        Served served;
        QVERIFY(served.server->listen(served.name));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(Platform::UserSocket::path(served.name)).constData(), &info), 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        // A second server of the name does not take the socket away.
        InstanceMessageServer second([](const QByteArray &) {});
        QVERIFY(!second.listen(served.name));
        Send send(served.name, "still here", served.handled);
        QVERIFY(send.finished());
        QCOMPARE(send.result(), Result::Handled);
    }

    void nobodyServes()
    {
        const QString name = ProcessFixtures::uniqueName(QStringLiteral("instance"));
        QCOMPARE(InstanceMessageSender::send(name, "window:popup", kWaitMs), Result::NotRunning);
        // The file a killed server left behind: bound, never removed.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(Platform::UserSocket::path(name)).constData(),
                 sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
        QCOMPARE(InstanceMessageSender::send(name, "window:popup", kWaitMs), Result::NotRunning);
        // A server that holds the name replaces it.
        Served served;
        QVERIFY(served.server->listen(name));
        Send send(name, "window:popup", served.handled);
        QVERIFY(send.finished());
        QCOMPARE(send.result(), Result::Handled);
    }

    // A receiver that does not finish handling holds a start up only until
    // the sender's time is over.
    void hungReceiverTimesOut()
    {
        const QString name = ProcessFixtures::uniqueName(QStringLiteral("instance"));
        std::atomic<int> handled {0};
        std::unique_ptr<Send> send;
        bool senderGaveUp = false;
        InstanceMessageServer server([&](const QByteArray &) {
            senderGaveUp = QTest::qWaitFor([&] { return send->finished(); }, kWaitMs);
            ++handled;
        });
        QVERIFY(server.listen(name));
        send = std::make_unique<Send>(name, "exec:G", handled, 300);
        QTRY_VERIFY_WITH_TIMEOUT(senderGaveUp, kWaitMs);
        QCOMPARE(send->result(), Result::TimedOut);
        QCOMPARE(send->handledAtReturn(), 0);
        // The server goes on serving.
        Send next(name, "window:popup", handled);
        QVERIFY(next.finished());
        QCOMPARE(next.result(), Result::Handled);
    }

    // Bytes that are no message (too long before their end) close the
    // connection unread; the next start is served.
    void overlongTextIsRefused()
    {
        Served served;
        QVERIFY(served.server->listen(served.name));
        QLocalSocket peer;
        peer.connectToServer(Platform::UserSocket::path(served.name));
        QVERIFY(peer.waitForConnected(kWaitMs));
        peer.write(QByteArray(1500, 'x'));
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QLocalSocket::UnconnectedState, kWaitMs);
        QVERIFY(served.texts.isEmpty());
        Send send(served.name, "window:popup", served.handled);
        QVERIFY(send.finished());
        QCOMPARE(send.result(), Result::Handled);
    }

    // Connections that never send cannot take the server down, however many
    // come and whether or not its descriptors run out: it keeps only a few
    // of them, each for a few seconds, and the start after them is heard.
    void idleConnectionsDoNotStopTheServer_data()
    {
        QTest::addColumn<QStringList>("limit");
        QTest::addColumn<int>("connections");
        QTest::newRow("1,100 idle connections") << QStringList{"--limit", "1024"} << 1100;
        QTest::newRow("descriptors run out first") << QStringList{"--spare", "4"} << 100;
    }
    void idleConnectionsDoNotStopTheServer()
    {
        QFETCH(QStringList, limit);
        QFETCH(int, connections);
#ifdef __SANITIZE_ADDRESS__
        // scripts/sanitize adds UBSan, whose type check reads memory through
        // a pipe of its own: in a server out of descriptors it fails, calls
        // a sound object invalid and ends the server.
        if (limit.contains(QStringLiteral("--spare")))
            QSKIP("the sanitizers' runtime needs descriptors of its own");
#endif
        rlimit own {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
        if (own.rlim_max < rlim_t(connections + 200))
            QSKIP("too few descriptors allowed for the idle connections");
        own.rlim_cur = own.rlim_max;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &own), 0);

        const QString name = ProcessFixtures::uniqueName(QStringLiteral("instance"));
        QProcess server;
        server.start(kServerProgram, QStringList{name} + limit);
        QVERIFY(QTest::qWaitFor([&] { return server.canReadLine(); }, kWaitMs));
        QCOMPARE(server.readLine(), QByteArray("listening\n"));

        std::vector<int> idle;
        const auto closeIdle = qScopeGuard([&] {
            for (int fd : idle)
                ::close(fd);
        });
        for (int i = 0; i < connections; ++i) {
            const int fd = idleConnection(Platform::UserSocket::path(name));
            if (fd >= 0)
                idle.push_back(fd);
        }
        QCOMPARE(InstanceMessageSender::send(name, "window:popup", kWaitMs), Result::Handled);
        QVERIFY(QTest::qWaitFor([&] { return server.canReadLine(); }, kWaitMs));
        QCOMPARE(server.readLine(), QByteArray("received window:popup\n"));
        QCOMPARE(int(idle.size()), connections);
        QVERIFY(countClosed(idle) >= connections - InstanceMessageServer::MaxWaitingConnections);
        // The few kept are ended once their time is over.
        QTRY_COMPARE_WITH_TIMEOUT(countClosed(idle), connections, kWaitMs);
        server.kill();
        server.waitForFinished(kWaitMs);
    }

    // The handler may destroy the server from inside the socket's signal.
    void handlerDestroysServer()
    {
        const QString name = ProcessFixtures::uniqueName(QStringLiteral("instance"));
        std::atomic<int> handled {0};
        QPointer<InstanceMessageServer> server;
        server = new InstanceMessageServer([&](const QByteArray &) {
            ++handled;
            delete server;
        });
        QVERIFY(server->listen(name));
        Send send(name, "quit", handled);
        QVERIFY(send.finished());
        QCOMPARE(send.result(), Result::Failed);
        QCOMPARE(handled.load(), 1);
        QVERIFY(server.isNull());
        // The name is free again.
        Served again;
        QVERIFY(again.server->listen(name));
    }
};

QTEST_MAIN(TestInstanceMessages)
#include "tst_instancemessages.moc"
