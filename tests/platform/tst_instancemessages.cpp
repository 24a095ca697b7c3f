#include "platform/InstanceMessageSender.h"
#include "platform/InstanceMessageServer.h"
#include "platform/UserSocket.h"
#include "support/ProcessFixtures.h"

#include <QLocalSocket>
#include <QPointer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using Platform::InstanceMessageSender;
using Platform::InstanceMessageServer;
using Result = InstanceMessageSender::Result;

namespace {

constexpr int kWaitMs = 15000;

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
