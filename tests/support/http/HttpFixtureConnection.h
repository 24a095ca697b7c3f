#pragma once

#include "support/http/HttpFixtureResponse.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QIODevice;
class QTcpSocket;
class QTimer;

namespace TestSupport {

struct HttpFixtureRequest;

// One client connection of the loopback HTTP fixture: reads requests one after
// another (keep-alive), asks the dispatcher for each answer's plan and plays
// it out: delay, headers (trickled if asked), body in bounded pieces as the
// socket drains, pacing, a stall or a close part-way.
class HttpFixtureConnection final : public QObject
{
    Q_OBJECT

public:
    using Dispatcher = std::function<HttpFixtureResponse::Plan(const HttpFixtureRequest &)>;

    // Takes ownership of the socket, whose encryption (if any) has been started.
    HttpFixtureConnection(QTcpSocket *socket, bool secure, Dispatcher dispatcher, QObject *parent);
    ~HttpFixtureConnection() override;

private:
    void readRequests();
    bool takeRequest(HttpFixtureRequest *request);
    void startAnswer();
    void sendHeadPiece();
    void startBody();
    void sendBody();
    void finishAnswer();
    // The connection is free for its next request, or closes.
    void endAnswer();
    qint64 backlog() const;

    QTcpSocket *m_socket;
    const bool m_secure;
    const Dispatcher m_dispatcher;
    QByteArray m_input;
    // When the input's bytes came: the input's size after each read, and its time.
    QList<QPair<int, qint64>> m_arrivals;

    bool m_answering = false;
    bool m_closeAfterAnswer = false;
    HttpFixtureResponse::Plan m_plan;
    std::unique_ptr<QIODevice> m_body;
    qint64 m_sent = 0;
    qint64 m_paceLeft = 0;
    QTimer *m_paceTimer;
    QByteArray m_headLeft; // of a trickled head
    QTimer *m_headTimer;

    Q_DISABLE_COPY_MOVE(HttpFixtureConnection)
};

} // namespace TestSupport
