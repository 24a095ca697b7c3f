#pragma once

#include "platform/NamedMutex.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QLocalSocket;
class QSocketNotifier;

namespace Platform {

// The receiving end of the messages a program start sends to a program of
// this user that runs already (see InstanceMessageSender): one text of at most
// 1023 bytes per connection, ended by a NUL. The handler runs for each text;
// only then does the sender hear back, so a send returns once the text has
// been handled.
//
// Connections that idle cannot starve it: only a few may wait for their text
// at a time (the oldest goes for a new one), each for a few seconds, and a
// connection that cannot be accepted (no descriptor left) never stops the
// listening.
class InstanceMessageServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstanceMessageServer)

public:
    // The handler may run an event loop of its own and may destroy the server.
    using Handler = std::function<void(const QByteArray &text)>;

    static constexpr int MaxTextLength = 1023;
    // A sender writes its text at once: more waiting than this is no start.
    static constexpr int MaxWaitingConnections = 16;
    static constexpr int DeliveryTimeoutMs = 5000;

    explicit InstanceMessageServer(Handler handler, QObject *parent = nullptr);
    ~InstanceMessageServer() override;

    // Serves the name from now on. A socket file left behind by a server that
    // ended is replaced only while this server holds the name's mutex; false
    // when the mutex or the socket could not be had.
    bool listen(const QString &name);

private:
    struct Waiting
    {
        QLocalSocket *socket;
        QDeadlineTimer deadline;
    };

    void acceptConnections();
    void adopt(int descriptor);
    void readFrom(QLocalSocket *socket);
    void endOverdueConnections();
    void scheduleDeliveryCheck();
    void forget(QLocalSocket *socket);
    // Gives the socket to deferred deletion, cut off from the server: it may
    // be in the middle of the signal that brought us here.
    void dispose(QLocalSocket *socket);
    void refuse(QLocalSocket *socket);

    Handler m_handler;
    NamedMutex m_mutex;
    int m_listener = -1;
    QString m_socketPath;
    QSocketNotifier *m_notifier = nullptr;
    // In the order they came, which is the order of their deadlines.
    QList<Waiting> m_waiting;
    QTimer m_deliveryTimer;
    // Accepting again after every descriptor was in use.
    QTimer m_acceptRetry;
};

} // namespace Platform
