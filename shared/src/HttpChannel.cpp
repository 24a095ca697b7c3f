#include "HttpChannel.h"

#include "HttpConnectionPool.h"

#include <QPointer>
#include <QSslSocket>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

constexpr quint16 kPlainPort = 80;
constexpr quint16 kSecurePort = 443;
constexpr qint64 kReadBufferBytes = 256 * 1024;
// A head larger than this is no answer of an HTTP server.
constexpr int kMostHeadBytes = 64 * 1024;

std::string lowered(const QByteArray &text)
{
    std::string result = text.trimmed().toStdString();
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return result;
}

} // namespace

std::string HttpResponseHead::value(const std::string &name) const
{
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

HttpChannel::HttpChannel(QObject *parent) : QObject(parent)
{
    connect(&m_watch, &TransferWatch::expired, this, &HttpChannel::onLimitMissed);
}

HttpChannel::~HttpChannel()
{
    drop();
}

void HttpChannel::setConnectionPool(std::shared_ptr<HttpConnectionPool> pool)
{
    m_pool = std::move(pool);
}

int HttpChannel::request(const QByteArray &method, const std::string &host, const std::string &path,
                         const QByteArray &extraFields, bool secure)
{
    drop();
    ++m_id;
    m_head = method == "HEAD";
    m_running = true;
    m_errorText.clear();
    m_host = host;
    m_secure = secure;
    m_answerSeen = false;
    m_keepAlive = false;
    m_answerInDoubt = false;
    m_watch.startHead();
    m_method = method;
    m_path = QByteArray::fromStdString(path);
    m_extraFields = extraFields;
    QSslSocket *kept = m_pool ? m_pool->take(host, secure, m_head) : nullptr;
    m_reused = kept != nullptr;
    m_sending = true;
    if (kept) {
        attach(kept);
        kept->write(requestText());
    } else {
        connectFresh();
    }
    m_sending = false;
    return m_id;
}

QByteArray HttpChannel::requestText() const
{
    // A transfer on a kept connection asks for a range, its own or the
    // whole body's, so that its answer must be partial: a whole answer there
    // may be one the server sent unasked after an earlier request.
    const bool rangeAdded = m_reused && !m_head && !m_extraFields.contains("Range:");
    return m_method + ' ' + m_path + " HTTP/1.1\r\nHost: " + QByteArray::fromStdString(m_host)
           + "\r\nAccept-Encoding: identity\r\n" + (m_pool ? QByteArray() : QByteArray("Connection: close\r\n"))
           + (rangeAdded ? QByteArray("Range: bytes=0-\r\n") : QByteArray()) + m_extraFields + "\r\n";
}

void HttpChannel::sendAgainOnAFreshConnection()
{
    m_reused = false;
    m_answerSeen = false;
    m_buffer.clear();
    releaseSocket();
    connectFresh();
}

void HttpChannel::connectFresh()
{
    QSslSocket *socket = new QSslSocket;
    // A fast server fills no more memory than this between two reads.
    socket->setReadBufferSize(kReadBufferBytes);
    attach(socket);
    if (m_secure) {
        connect(socket, &QSslSocket::encrypted, this, [this, socket] { socket->write(requestText()); });
        socket->connectToHostEncrypted(QString::fromStdString(m_host), kSecurePort);
    } else {
        connect(socket, &QSslSocket::connected, this, [this, socket] { socket->write(requestText()); });
        socket->connectToHost(QString::fromStdString(m_host), kPlainPort);
    }
}

void HttpChannel::attach(QSslSocket *socket)
{
    m_socket = socket;
    socket->setParent(this);
    connect(socket, &QSslSocket::readyRead, this, &HttpChannel::onReadyRead);
    connect(socket, &QSslSocket::disconnected, this, &HttpChannel::onClosed);
    connect(socket, &QSslSocket::errorOccurred, this, &HttpChannel::onError);
    connect(socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), this,
            &HttpChannel::onSslErrors);
}

void HttpChannel::abort()
{
    if (m_running)
        finish(true);
}

void HttpChannel::drop()
{
    ++m_generation;
    m_running = false;
    m_watch.stop();
    m_headRead = false;
    m_buffer.clear();
    m_body.clear();
    m_bodyRead = 0;
    m_bodyLeft = -1;
    releaseSocket();
}

qint64 HttpChannel::bytesAvailable() const
{
    return m_body.size() - m_bodyRead + socketBodyBytes();
}

qint64 HttpChannel::socketBodyBytes() const
{
    if (!m_socket || !m_headRead || m_bodyLeft == 0)
        return 0;
    const qint64 waiting = m_socket->bytesAvailable();
    return m_bodyLeft < 0 ? waiting : std::min(waiting, m_bodyLeft);
}

qint64 HttpChannel::read(char *into, qint64 most)
{
    qint64 count = std::min<qint64>(most, m_body.size() - m_bodyRead);
    std::copy_n(m_body.constData() + m_bodyRead, count, into);
    m_bodyRead += count;
    if (m_bodyRead == m_body.size()) {
        m_body.clear();
        m_bodyRead = 0;
    }
    // No more than the socket holds, so that it never waits or fails here.
    const qint64 fromSocket = std::min(most - count, socketBodyBytes());
    if (fromSocket > 0) {
        const qint64 taken = std::max<qint64>(m_socket->read(into + count, fromSocket), 0);
        count += taken;
        if (m_bodyLeft > 0)
            m_bodyLeft -= taken;
    }
    m_watch.bodyReceived(count);
    return count;
}

void HttpChannel::onReadyRead()
{
    // A receiver may delete this channel's owner, or send anew.
    const QPointer<HttpChannel> alive(this);
    const unsigned generation = m_generation;
    if (!m_headRead) {
        m_answerSeen = m_answerSeen || m_socket->bytesAvailable() > 0;
        if (!parseHead() || !alive)
            return;
        if (m_bodyLeft == 0) {
            finish(false);
            return;
        }
    }
    if (bytesAvailable() == 0)
        return;
    emit readyRead();
    if (alive && generation == m_generation && m_bodyLeft == 0)
        finish(false);
}

void HttpChannel::keepBody(const QByteArray &bytes)
{
    m_body += bytes;
    if (m_bodyLeft >= 0)
        m_bodyLeft -= bytes.size();
}

bool HttpChannel::takeHeadLines()
{
    // Line by line, up to the blank line that ends a head: the body stays
    // in the socket and goes from there straight into the reader's buffer.
    while (!m_buffer.endsWith("\r\n\r\n") && m_buffer.size() <= kMostHeadBytes && m_socket->canReadLine())
        m_buffer += m_socket->readLine();
    if (m_buffer.endsWith("\r\n\r\n") && m_buffer.size() - 4 <= kMostHeadBytes)
        return true;
    // Whether it came in pieces, at once or as one line without an end.
    if (m_buffer.size() + (m_socket->canReadLine() ? 0 : m_socket->bytesAvailable()) > kMostHeadBytes) {
        m_errorText = QStringLiteral("answer head larger than %1 bytes").arg(kMostHeadBytes);
        finish(true);
    }
    return false;
}

bool HttpChannel::parseHead()
{
    HttpResponseHead head;
    QByteArray version;
    // Interim answers (100 Continue, 103 Early Hints) come before the answer
    // and are passed over; the head's time limit covers them all.
    while (head.status == 0 || (head.status >= 100 && head.status <= 199)) {
        if (!takeHeadLines())
            return false;
        const QList<QByteArray> lines = m_buffer.left(m_buffer.size() - 4).split('\n');
        m_buffer.clear();
        const QList<QByteArray> statusLine = lines.first().simplified().split(' ');
        bool valid = statusLine.size() >= 2 && statusLine.first().startsWith("HTTP/1.");
        head = HttpResponseHead();
        head.status = valid ? statusLine.at(1).toInt(&valid) : 0;
        for (int index = 1; valid && index < lines.size(); ++index) {
            const int colon = lines.at(index).indexOf(':');
            if (colon > 0)
                head.fields[lowered(lines.at(index).left(colon))] = lines.at(index).mid(colon + 1).trimmed().toStdString();
        }
        if (!valid || head.status <= 0) {
            // Bytes a kept connection held from before this request, say.
            if (m_reused) {
                sendAgainOnAFreshConnection();
                return false;
            }
            m_errorText = QStringLiteral("no HTTP status line");
            finish(true);
            return false;
        }
        version = statusLine.first();
    }
    // A whole answer to a transfer on a kept connection: one sent unasked,
    // or a server that ignores ranges. Either way the host's transfers keep
    // no connection from now on.
    if (m_reused && !m_head && head.status == 200) {
        m_pool->keepNoMore(m_host, m_secure, false);
        sendAgainOnAFreshConnection();
        return false;
    }
    m_headRead = true;
    m_watch.startBody();
    m_keepAlive = version == "HTTP/1.1"
                  && !QByteArray::fromStdString(head.value("connection")).toLower().contains("close");
    // A HEAD's answer has no body, whatever its Content-Length says: bytes
    // after its head are none of its own.
    if (m_head)
        m_bodyLeft = 0;
    else if (head.has("content-length") && lowered(QByteArray::fromStdString(head.value("transfer-encoding"))).empty()) {
        bool number = false;
        const qint64 length = QByteArray::fromStdString(head.value("content-length")).toLongLong(&number);
        if (number && length >= 0)
            m_bodyLeft = length;
    }
    const QPointer<HttpChannel> alive(this);
    const unsigned generation = m_generation;
    emit responseHeaderReceived(head);
    return alive && generation == m_generation;
}

void HttpChannel::onClosed()
{
    if (!m_running)
        return;
    // A kept connection the server closed in the meantime: the request
    // goes again on a fresh one, once.
    if (m_reused && !m_answerSeen && m_socket->bytesAvailable() == 0) {
        sendAgainOnAFreshConnection();
        return;
    }
    if (!m_headRead)
        m_errorText = QStringLiteral("connection closed before the answer head");
    // A close before the whole head is a failed request; within the body it
    // is an early end the reader sees by its count.
    finish(!m_headRead);
}

void HttpChannel::onError()
{
    // A connect the system refused at once (no local port left, say) comes
    // without a reason of Qt's: the system's is still at hand.
    const int systemError = errno;
    if (!m_running)
        return;
    if (m_reused && !m_answerSeen && m_socket->bytesAvailable() == 0) {
        onClosed();
        return;
    }
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError && m_headRead) {
        finish(false);
        return;
    }
    if (m_errorText.isEmpty() && m_sending && m_socket->error() == QAbstractSocket::UnknownSocketError
        && systemError != 0)
        m_errorText = QString::fromLocal8Bit(std::strerror(systemError));
    if (m_errorText.isEmpty())
        m_errorText = m_socket->errorString();
    finish(true);
}

void HttpChannel::onSslErrors(const QList<QSslError> &errors)
{
    QStringList texts;
    for (const QSslError &error : errors)
        texts.append(error.errorString());
    m_errorText = QStringLiteral("certificate refused: ") + texts.join(QStringLiteral("; "));
    onError();
}

void HttpChannel::onLimitMissed(TransferWatch::Limit limit)
{
    if (!m_running)
        return;
    m_errorText = QString::fromLatin1(TransferWatch::describe(limit));
    finish(true);
}

void HttpChannel::finish(bool error)
{
    const int id = m_id;
    const QPointer<HttpChannel> alive(this);
    const unsigned generation = m_generation;
    if (m_sending) {
        // A connect that fails at once fails inside request(), whose caller
        // learns the request's id only when it returns: the end is told from
        // the event loop.
        QMetaObject::invokeMethod(
            this,
            [this, generation, error] {
                if (generation == m_generation && m_running)
                    finish(error);
            },
            Qt::QueuedConnection);
        return;
    }
    m_running = false;
    m_watch.stop();
    const bool keep = !error && reusable();
    if (!error && m_pool && bytesBeyondAnswer()) {
        m_pool->keepNoMore(m_host, m_secure, m_head);
        // On a kept connection a transfer's own answer may be what came
        // after the body just read, which was then one the server sent
        // unasked after an earlier answer.
        if (m_reused && !m_head) {
            m_answerInDoubt = true;
            m_errorText = QStringLiteral("bytes after the answer's end on a kept connection");
            error = true;
        }
    }
    // What the reader has not taken yet stays readable after the end.
    if (socketBodyBytes() > 0)
        keepBody(m_socket->read(socketBodyBytes()));
    if (keep) {
        QSslSocket *socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        m_pool->keep(m_host, m_secure, m_head, socket);
    } else {
        releaseSocket();
    }
    emit requestFinished(id, error);
    if (alive && generation == m_generation)
        emit done(error);
}

bool HttpChannel::reusable() const
{
    return m_pool && m_socket && m_keepAlive && m_headRead && m_bodyLeft == 0 && !bytesBeyondAnswer()
           && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool HttpChannel::bytesBeyondAnswer() const
{
    return m_headRead && m_socket && m_socket->bytesAvailable() > socketBodyBytes();
}

void HttpChannel::releaseSocket()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    // It may be inside one of its own signals: not deleted with this channel.
    m_socket->setParent(nullptr);
    m_socket->deleteLater();
    m_socket = nullptr;
}
