#pragma once

#include "platform/NamedMutex.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace Platform {

// The receiving end of the messages a program start sends to a program of
// this user that runs already (see InstanceMessageSender): one text of at most
// 1023 bytes per connection, ended by a NUL. The handler runs for each text;
// only then does the sender hear back, so a send returns once the text has
// been handled.
class InstanceMessageServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstanceMessageServer)

public:
    // The handler may run an event loop of its own and may destroy the server.
    using Handler = std::function<void(const QByteArray &text)>;

    static constexpr int MaxTextLength = 1023;

    explicit InstanceMessageServer(Handler handler, QObject *parent = nullptr);
    ~InstanceMessageServer() override;

    // Serves the name from now on. A socket file left behind by a server that
    // ended is replaced only while this server holds the name's mutex; false
    // when the mutex or the socket could not be had.
    bool listen(const QString &name);

private:
    void acceptConnections();
    void readFrom(QLocalSocket *socket);

    Handler m_handler;
    QLocalServer *m_server;
    NamedMutex m_mutex;
};

} // namespace Platform
