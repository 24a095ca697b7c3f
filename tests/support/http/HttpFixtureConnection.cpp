/*
 * Plays the server's side of HTTP on one socket. Input collects until takeRequest() can cut out a
 * whole request; the dispatcher turns it into a plan, which startAnswer(), startBody(), sendBody()
 * and finishAnswer() carry out. Socket drains, pace ticks and an opening gate all call sendBody(),
 * which resumes from m_sent. m_answering admits one request at a time, and endAnswer() picks up
 * the next.
 */
#include "support/http/HttpFixtureConnection.h"

#include "support/http/HttpFixtureGate.h"
#include "support/http/HttpFixtureRequest.h"

#include <QDeadlineTimer>
#include <QIODevice>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace TestSupport {

namespace {
// Bodies go out in pieces of this size and only while the socket holds less
// than the high-water mark, so a multi-gigabyte file never sits in memory.
constexpr qint64 pieceSize = 256 * 1024;
constexpr qint64 highWater = 1024 * 1024;
constexpr int maxHeadSize = 64 * 1024;
} // namespace

HttpFixtureConnection::HttpFixtureConnection(QTcpSocket *socket, bool secure,
                                             Dispatcher dispatcher, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_secure(secure)
    , m_dispatcher(std::move(dispatcher))
    , m_paceTimer(new QTimer(this))
    , m_headTimer(new QTimer(this))
{
    m_paceTimer->setTimerType(Qt::PreciseTimer);
    m_headTimer->setTimerType(Qt::PreciseTimer);
    connect(m_headTimer, &QTimer::timeout, this, &HttpFixtureConnection::sendHeadPiece);
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpFixtureConnection::readRequests);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpFixtureConnection::sendBody);
    // An encrypted socket moves what it is given into its own buffer at once;
    // the room left shows only in its encrypted backlog.
    if (auto *ssl = qobject_cast<QSslSocket *>(m_socket))
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &HttpFixtureConnection::sendBody);
    // Deferred, because the disconnect may be signalled while one of this object's own methods is
    // still running.
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    connect(m_paceTimer, &QTimer::timeout, this, [this] {
        // The allowance is reset, not added to: with paceBytes 1000 and 400 unused, the next tick
        // allows 1000, not 1400.
        m_paceLeft = m_plan.paceBytes;
        sendBody();
    });
}

HttpFixtureConnection::~HttpFixtureConnection()
{
    m_socket->abort();
}

void HttpFixtureConnection::readRequests()
{
    const QByteArray fresh = m_socket->readAll();
    // endAnswer() also calls this without new data, and an empty read must not leave an arrival
    // entry.
    if (!fresh.isEmpty()) {
        m_input += fresh;
        m_arrivals.append({m_input.size(), QDeadlineTimer::current().deadline()});
    }
    HttpFixtureRequest request;
    // m_answering is tested first, so a request that comes during an answer stays in the input.
    if (m_answering || !takeRequest(&request))
        return;
    m_answering = true;
    m_closeAfterAnswer = request.version == "HTTP/1.0"
        || request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
    m_plan = m_dispatcher(request);
    if (m_plan.delayMs > 0)
        QTimer::singleShot(m_plan.delayMs, this, &HttpFixtureConnection::startAnswer);
    else
        startAnswer();
}

bool HttpFixtureConnection::takeRequest(HttpFixtureRequest *request)
{
    const int headEnd = m_input.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (m_input.size() > maxHeadSize)
            m_socket->disconnectFromHost();
        return false;
    }
    const QList<QByteArray> lines = m_input.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3) {
        m_socket->disconnectFromHost();
        return false;
    }
    request->method = requestLine.at(0);
    request->target = requestLine.at(1);
    request->version = requestLine.at(2);
    request->secure = m_secure;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        // Splits at the first colon, so a value such as "localhost:80" keeps its port; lines
        // without a name before the colon are skipped.
        const int colon = line.indexOf(':');
        if (colon > 0)
            request->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    const qint64 bodyLength = request->header("Content-Length").toLongLong();
    const qint64 available = m_input.size() - (headEnd + 4);
    // Nothing has been removed from the input yet, so the next read parses the same head again
    // with more body behind it.
    if (available < bodyLength)
        return false;
    request->body = m_input.mid(headEnd + 4, int(bodyLength));
    const int taken = headEnd + 4 + int(bodyLength);
    m_input.remove(0, taken);
    // The read that brought the request's last byte: the first to end at
    // or past it. Reads wholly taken go; the others' ends move with the input.
    const auto last = std::find_if(m_arrivals.begin(), m_arrivals.end(),
                                   [taken](const QPair<int, qint64> &arrival) { return arrival.first >= taken; });
    request->receivedAtMs = last != m_arrivals.end() ? last->second : QDeadlineTimer::current().deadline();
    // Example: reads end at 100 and 250 and the request takes 180 bytes. The first entry goes, and
    // the second becomes 70, matching the 70 bytes left in the input.
    m_arrivals.erase(m_arrivals.begin(), last);
    for (auto &arrival : m_arrivals)
        arrival.first -= taken;
    // An end of 0 is a read that finished exactly with the request.
    if (!m_arrivals.isEmpty() && m_arrivals.first().first == 0)
        m_arrivals.removeFirst();
    return true;
}

void HttpFixtureConnection::startAnswer()
{
    if (m_plan.closeUnanswered) {
        m_socket->disconnectFromHost();
        return;
    }
    m_socket->write(m_plan.interim);
    if (m_plan.headPaceBytes > 0) {
        // While this holds bytes, sendBody() returns at once, so the drain of a head piece cannot
        // start the body early.
        m_headLeft = m_plan.head();
        m_headTimer->start(m_plan.headPaceMs);
        return;
    }
    m_socket->write(m_plan.head());
    startBody();
}

void HttpFixtureConnection::sendHeadPiece()
{
    m_socket->write(m_headLeft.left(int(m_plan.headPaceBytes)));
    // A 50-byte head at 20 bytes a tick goes out as 20, 20 and 10, and the third tick starts the
    // body.
    m_headLeft.remove(0, int(m_plan.headPaceBytes));
    if (!m_headLeft.isEmpty())
        return;
    m_headTimer->stop();
    startBody();
}

void HttpFixtureConnection::startBody()
{
    m_sent = 0;
    if (m_plan.sendBody && m_plan.bodyLength > 0) {
        m_body = m_plan.openBody();
        m_body->seek(m_plan.bodyOffset);
    }
    if (m_plan.paceBytes > 0) {
        m_paceLeft = m_plan.paceBytes;
        m_paceTimer->start(m_plan.paceMs);
    }
    // Should a later answer here carry the same gate, the unique connection keeps one opening from
    // calling sendBody() twice.
    if (m_plan.gate)
        connect(m_plan.gate.get(), &HttpFixtureGate::opened, this, &HttpFixtureConnection::sendBody,
                Qt::UniqueConnection);
    sendBody();
}

void HttpFixtureConnection::sendBody()
{
    if (!m_answering || !m_socket->isOpen() || !m_headLeft.isEmpty())
        return;
    if (!m_plan.sendBody) {
        finishAnswer();
        return;
    }
    while (m_sent < m_plan.bodyLength && backlog() < highWater) {
        // The smallest limit wins. With 1,000,000 bytes to send unchunked, stallAfter 100,000 and
        // paceBytes 65,536, the first piece is 65,536 bytes; after the next tick 34,464 remain
        // before the stall.
        qint64 budget = std::min(m_plan.bodyLength - m_sent,
                                 m_plan.chunked ? qint64(m_plan.chunkSize) : pieceSize);
        for (const qint64 stop : {m_plan.stallAfter, m_plan.closeAfter}) {
            // A negative stop means that none is set.
            if (stop >= 0)
                budget = std::min(budget, stop - m_sent);
        }
        if (m_plan.paceBytes > 0)
            budget = std::min(budget, m_paceLeft);
        // holdAt is a position in the body's source, not in this answer: holdAt 5000 with
        // bodyOffset 4000 lets 1000 bytes through.
        if (m_plan.gate && !m_plan.gate->isOpen())
            budget = std::min(budget, m_plan.holdAt - (m_plan.bodyOffset + m_sent));
        if (budget <= 0)
            break;
        const QByteArray piece = m_body->read(budget);
        if (piece.isEmpty())
            break;
        if (m_plan.chunked)
            m_socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        else
            m_socket->write(piece);
        // Counts body bytes without the chunk framing, so the stops and the pace mean the same for
        // chunked answers.
        m_sent += piece.size();
        m_paceLeft -= piece.size();
    }
    // Tested before the end of the body, so a closeAfter equal to bodyLength closes without the
    // final chunk.
    if (m_sent == m_plan.closeAfter) {
        // What was written still goes out before the close.
        m_paceTimer->stop();
        m_socket->disconnectFromHost();
        return;
    }
    // m_answering stays set, so later requests on this connection get no answer.
    if (m_sent == m_plan.stallAfter) {
        m_paceTimer->stop();
        return; // silent from here; the connection stays open
    }
    if (m_sent >= m_plan.bodyLength)
        finishAnswer();
}

qint64 HttpFixtureConnection::backlog() const
{
    const auto *ssl = qobject_cast<const QSslSocket *>(m_socket);
    // Without the encrypted part, a TLS socket would look drained while its data still waits, and
    // the high-water mark would not hold.
    return m_socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
}

void HttpFixtureConnection::finishAnswer()
{
    if (m_plan.chunked && m_plan.sendBody)
        m_socket->write("0\r\n\r\n");
    m_paceTimer->stop();
    m_body.reset();
    if (!m_plan.unrequested.isEmpty()) {
        // The next request waits until these bytes have gone out.
        QTimer::singleShot(m_plan.unrequestedDelayMs, this, [this] {
            m_socket->write(m_plan.unrequested);
            endAnswer();
        });
        return;
    }
    endAnswer();
}

void HttpFixtureConnection::endAnswer()
{
    m_answering = false;
    if (m_closeAfterAnswer || m_plan.closeWhenDone) {
        m_socket->disconnectFromHost();
        return;
    }
    // Requests already in the input bring no new readyRead, so they are taken up here.
    if (!m_input.isEmpty())
        readRequests();
}

} // namespace TestSupport
