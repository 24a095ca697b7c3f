#pragma once

#include "utils/ObjectContext.h"

#include "platform/NamedMutex.h"

#include <QList>
#include <QLocalSocket>
#include <QObject>

#include <functional>
#include <map>
#include <string>

class QLocalServer;

// A single-instance channel on a local socket. The first process that builds
// a channel of a name serves it: it receives messages of a four-character
// command, an argument and the byte 0x03, and calls the handler registered
// for the command. A later process that builds a channel of the same name
// sends "MAXW" to the server and ends with exit code 1. Connections are read
// one at a time; none may hold the others back for long or pile up memory.
class PipeComm final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PipeComm)

public:
    using Handler = std::function<void(const std::string &argument)>;

    // The longest message, its command and terminator included: input that
    // reaches it without a terminator is no message, and its connection goes.
    static constexpr std::size_t MaxMessageLength = 65536;

    explicit PipeComm(const std::string &name);
    ~PipeComm() override;

    // The process-wide channel "VelmorineLive", built on the first call.
    static PipeComm *instance();

    // Ends the process with exit code 1 when the command is registered already
    // or is not four letters, digits or "_".
    void registerCommand(const std::string &command, Handler handler);

private slots:
    void newConn();
    void readyRead();
    void errorHandler(QLocalSocket::LocalSocketError socketError);
    void disconnected();

private:
    void sendAndExit(const std::string &name);
    void listen(const std::string &name, Platform::NamedMutex::Status mutexStatus);
    // The next pending connection of a process of this user; others are dropped.
    QLocalSocket *nextTrustedConnection();
    // Bounds what a connection may cost: one message of memory, and the
    // instance messages' time for its sender to finish.
    void limit(QLocalSocket *socket);
    void expire(QLocalSocket *socket);
    // Ends a waiting connection unread.
    void drop(QLocalSocket *socket);
    void makeCurrent(QLocalSocket *socket);
    void processInput();
    void queueSocketForDeletion();
    // Retires the current connection after an unknown command or input
    // without an end, and drops the input with it.
    void retireWithItsInput();
    // Hands a socket to deferred deletion, cut off from this channel: it may
    // be in the middle of emitting the signal that brought us here.
    void dispose(QLocalSocket *socket);

    Logging::ObjectContext m_logContext;
    QLocalServer *m_server;
    QLocalSocket *m_current = nullptr;
    QList<QLocalSocket *> m_waiting;
    QList<QLocalSocket *> m_deletionList;
    QLocalSocket m_sendingSocket;
    std::string m_input;
    // The bytes at the start of the input known to hold no terminator.
    std::size_t m_scanned = 0;
    Platform::NamedMutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    // How many socket signals the channel's slots are handling just now.
    int m_socketSignalDepth = 0;
};
