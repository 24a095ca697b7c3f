#pragma once

// A TCP proxy that makes loopback look like a link with round trips: every
// byte takes `oneWayMs` each way, and a new connection's first bytes wait a
// round trip more, as for the handshake a real connect waits for. It runs an
// event loop of its own, so that the benchmark's blocking waits for its
// children do not hold the bytes up.
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <algorithm>
#include <deque>

class DelayProxy final : public QThread
{
public:
    DelayProxy(const QHostAddress &address, quint16 port, const QHostAddress &target, quint16 targetPort,
               int oneWayMs)
        : m_address(address), m_port(port), m_target(target), m_targetPort(targetPort), m_oneWayMs(oneWayMs)
    {
        start();
    }
    ~DelayProxy() override
    {
        quit();
        wait();
    }
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    // False when the proxy could not listen.
    bool waitUntilListening()
    {
        QMutexLocker lock(&m_mutex);
        while (!m_settled)
            m_condition.wait(&m_mutex);
        return m_listening;
    }

protected:
    void run() override
    {
        QTcpServer server;
        const bool listening = server.listen(m_address, m_port);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *client = server.nextPendingConnection())
                (new Pipe(client, m_target, m_targetPort, m_oneWayMs))->setParent(&server);
        });
        {
            QMutexLocker lock(&m_mutex);
            m_listening = listening;
            m_settled = true;
            m_condition.wakeAll();
        }
        if (listening)
            exec();
    }

private:
    // One client's connection and its own to the target, with the bytes on
    // their way in each direction. It deletes itself once both are closed.
    class Pipe final : public QObject
    {
    public:
        Pipe(QTcpSocket *client, const QHostAddress &target, quint16 targetPort, int oneWayMs)
            : m_client(client), m_oneWayNs(qint64(oneWayMs) * 1000000)
        {
            m_clock.start();
            // The client's first bytes leave after the handshake's round trip.
            m_handshakeDoneNs = 2 * m_oneWayNs;
            m_client->setParent(this);
            m_client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_upstream.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_timer.setSingleShot(true);
            m_timer.setTimerType(Qt::PreciseTimer);
            connect(&m_timer, &QTimer::timeout, this, [this] { deliver(); });
            connect(m_client, &QTcpSocket::readyRead, this, [this] {
                const qint64 now = m_clock.nsecsElapsed();
                enqueue(m_toUpstream, std::max(now, m_handshakeDoneNs) + m_oneWayNs, m_client->readAll());
            });
            connect(&m_upstream, &QTcpSocket::readyRead, this,
                    [this] { enqueue(m_toClient, m_clock.nsecsElapsed() + m_oneWayNs, m_upstream.readAll()); });
            connect(m_client, &QTcpSocket::disconnected, this, [this] {
                enqueue(m_toUpstream, std::max(m_clock.nsecsElapsed(), m_handshakeDoneNs) + m_oneWayNs, QByteArray(),
                        true);
            });
            connect(&m_upstream, &QTcpSocket::disconnected, this,
                    [this] { enqueue(m_toClient, m_clock.nsecsElapsed() + m_oneWayNs, QByteArray(), true); });
            m_upstream.connectToHost(target, targetPort);
        }

    private:
        struct Piece
        {
            qint64 dueNs;
            QByteArray bytes;
            bool close;
        };

        void enqueue(std::deque<Piece> &queue, qint64 dueNs, const QByteArray &bytes, bool close = false)
        {
            queue.push_back({dueNs, bytes, close});
            schedule();
        }
        void schedule()
        {
            qint64 next = -1;
            for (const std::deque<Piece> *queue : {&m_toUpstream, &m_toClient}) {
                if (!queue->empty() && (next < 0 || queue->front().dueNs < next))
                    next = queue->front().dueNs;
            }
            if (next >= 0)
                m_timer.start(int(std::max<qint64>(0, (next - m_clock.nsecsElapsed() + 999999) / 1000000)));
        }
        void deliver()
        {
            const qint64 now = m_clock.nsecsElapsed();
            sendDue(m_toUpstream, m_upstream, now);
            sendDue(m_toClient, *m_client, now);
            if (m_closedSides == 2) {
                deleteLater();
                return;
            }
            schedule();
        }
        void sendDue(std::deque<Piece> &queue, QTcpSocket &to, qint64 now)
        {
            while (!queue.empty() && queue.front().dueNs <= now) {
                if (queue.front().close) {
                    to.disconnectFromHost();
                    ++m_closedSides;
                } else {
                    to.write(queue.front().bytes);
                }
                queue.pop_front();
            }
        }

        QTcpSocket *m_client;
        QTcpSocket m_upstream;
        QTimer m_timer;
        QElapsedTimer m_clock;
        const qint64 m_oneWayNs;
        qint64 m_handshakeDoneNs = 0;
        std::deque<Piece> m_toUpstream;
        std::deque<Piece> m_toClient;
        int m_closedSides = 0;
    };

    const QHostAddress m_address;
    const quint16 m_port;
    const QHostAddress m_target;
    const quint16 m_targetPort;
    const int m_oneWayMs;
    QMutex m_mutex;
    QWaitCondition m_condition;
    bool m_settled = false;
    bool m_listening = false;
};
