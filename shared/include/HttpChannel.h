#pragma once

#include "transfer/TransferWatch.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <string>

class HttpConnectionPool;
class QSslError;
class QSslSocket;

// The head of an HTTP answer: its status and its header fields, the names
// in lower case.
struct HttpResponseHead
{
    int status = 0;
    std::map<std::string, std::string> fields;

    bool has(const std::string &name) const { return fields.count(name) != 0; }
    std::string value(const std::string &name) const;
};

// One HTTP/1.1 request at a time, over TLS on port 443 or in the clear on
// port 80. Without a connection pool a request has a connection of its own
// ("Connection: close"). With one, it goes on the connection kept for its
// host and kind (HEAD or GET) when there is one, and a connection whose
// answer was read whole and that the server keeps open goes back to the
// pool for the next request of the kind. A GET on a kept connection asks
// for a range ("bytes=0-" unless the caller asked for one), and a whole
// answer (200) there is taken for one the server sent unasked: the request
// goes again on a fresh connection, and the host's GETs keep no connection
// from then on. A request whose kept connection the server closed before
// any byte of the answer, or that brought no status line, is sent once more
// on a fresh one. Bytes after an answer's
// end drop its connection (after a HEAD's head: it has no body); after a
// transfer's body on a kept connection the request fails with
// answerInDoubt(). The body is framed by Content-Length; a connection the
// server closes before the body is complete ends the request without an
// error (the reader sees the short count). Interim answers (1xx) before the
// answer are passed over. Nothing is decoded: "Accept-Encoding: identity"
// is asked for; an answer with a Transfer-Encoding has no framing here and
// is read to the connection's close. A connect that fails at once ends the
// request from the event loop, after request() has answered its id.
// A request ends with an error when its whole head has not come within 30 s
// (connecting and the TLS handshake included) or its body brings less than
// 1 KiB in 60 s (TransferWatch), however the server paces its bytes.
class HttpChannel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpChannel)

public:
    explicit HttpChannel(QObject *parent = nullptr);
    ~HttpChannel() override;

    // Kept connections come from and go back to this pool from then on.
    void setConnectionPool(std::shared_ptr<HttpConnectionPool> pool);

    // Sends the request on a kept or a new connection (a running request is
    // dropped without notifications) and answers its id. The host text is
    // looked up as it stands.
    int request(const QByteArray &method, const std::string &host, const std::string &path,
                const QByteArray &extraFields, bool secure);
    // Ends the running request: requestFinished(id, true) and done(true).
    void abort();
    // Drops the running request without notifications.
    void drop();

    // Body bytes the reader can take now.
    qint64 bytesAvailable() const;
    qint64 read(char *into, qint64 most);
    // Why the latest request failed, for a log line; empty while it has not.
    QString errorText() const { return m_errorText; }
    // The latest request failed because bytes came after its body on a kept
    // connection: what it read may be an answer the server sent unasked
    // before its own. A request sent again gets a fresh connection.
    bool answerInDoubt() const { return m_answerInDoubt; }

signals:
    void responseHeaderReceived(const HttpResponseHead &head);
    void readyRead();
    void requestFinished(int id, bool error);
    void done(bool error);

private:
    void onReadyRead();
    void onClosed();
    void onError();
    void onSslErrors(const QList<QSslError> &errors);
    void finish(bool error);
    void onLimitMissed(TransferWatch::Limit limit);
    void releaseSocket();
    void connectFresh();
    void sendAgainOnAFreshConnection();
    QByteArray requestText() const;
    void attach(QSslSocket *socket);
    // The answer was read whole, nothing came after it and the server
    // keeps the connection open.
    bool reusable() const;
    // Bytes came after the answer's end: nobody asked for them.
    bool bytesBeyondAnswer() const;
    // False when the request was dropped or ended from a receiver.
    bool parseHead();
    // Body bytes waiting in the socket, no further than the framing allows.
    qint64 socketBodyBytes() const;
    // Keeps body bytes taken out of the socket, no further than the framing.
    void keepBody(const QByteArray &bytes);
    // Reads the lines of a head into m_buffer: true once it holds a whole
    // head; false while it does not yet, or after failing a head that is
    // too large.
    bool takeHeadLines();

    QSslSocket *m_socket = nullptr;
    std::shared_ptr<HttpConnectionPool> m_pool;
    QByteArray m_method;
    QByteArray m_path;
    QByteArray m_extraFields;
    std::string m_host;
    bool m_secure = false;
    bool m_reused = false;     // the request went on a kept connection
    bool m_answerSeen = false; // a byte of the answer came
    bool m_keepAlive = false;  // the answer lets the connection serve again
    bool m_answerInDoubt = false;
    bool m_sending = false;    // inside request()
    int m_id = 0;
    unsigned m_generation = 0;
    bool m_head = false;      // the request is a HEAD
    bool m_headRead = false;
    bool m_running = false;
    QByteArray m_buffer;      // lines of the head not parsed yet
    // Body bytes taken out of the socket but not read yet, from m_bodyRead
    // on: those left at the end of the request. The rest go from the socket
    // straight into the reader's buffer.
    QByteArray m_body;
    qint64 m_bodyRead = 0;    // read in blocks without moving the rest each time
    qint64 m_bodyLeft = -1;   // body bytes still in the socket or to come; -1 until the close
    TransferWatch m_watch;
    QString m_errorText;
};
