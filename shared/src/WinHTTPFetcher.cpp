/*
 * Fetches one address with a hand-written HTTP/1.1 GET over a blocking socket. Without a target
 * file the constructor does the whole fetch and leaves the body in memory. With one, the caller
 * repeats iterate() until it returns true: the first call sends the request, and each call moves
 * at most one block to the file. sendRequest() leaves the socket, the buffered bytes and the
 * remaining length ready for readBody(), which the later steps share. A file left from an earlier
 * attempt is resumed by a range request.
 */
#include "WinHTTPFetcher.h"

#include "MyException.h"
#include "ProgramPaths.h"
#include "SequenceId.h"
#include "StringFormat.h"
#include "WString.h"

#include <QByteArray>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr quint16 kPlainPort = 80;
constexpr quint16 kSecurePort = 443;
// The longest single wait, not a limit on the whole transfer; the deadline does that.
constexpr int kWaitMs = 30000;
constexpr int kMostRedirects = 10;
constexpr std::uint64_t kMostMemoryBytes = 200;
constexpr std::size_t kBlockBytes = 16384;
constexpr std::size_t kMostHeadBytes = 65536;
// What the system's HTTP library answers when a header is missing or the
// server cannot be reached; the texts of these failures are such numbers.
constexpr int kHeaderNotFound = 12150;
constexpr int kCannotConnect = 12029;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string trimmed(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

// A negative deadlineMs means no limit. Otherwise the time runs from construction and covers
// connecting, redirects and body together.
WinHTTPFetcher::WinHTTPFetcher(std::string host, std::string path, std::string target,
                               FetchCallback callback, bool secure, int deadlineMs)
    : id(nextSequenceId())
    , host(std::move(host))
    , path(std::move(path))
    , target(std::move(target))
    , callback(std::move(callback))
    , m_secure(secure)
    , m_deadline(deadlineMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(deadlineMs))
{
    // The parameter of the same name has been moved from, so the member has to be asked.
    if (this->target.empty())
        start(false);
}

WinHTTPFetcher::~WinHTTPFetcher() = default;

void WinHTTPFetcher::start(bool retried)
{
    std::string range;
    std::int64_t held = 0;
    if (!target.empty()) {
        held = fileSize(WString(target));
        if (held <= 0)
            std::remove(target.c_str());
        else
            range = formatString("bytes=%lld-", static_cast<long long>(held - 1));
    }
    const int status = sendRequest(range);
    // A 416 answer ends the fetch as done and leaves the held file as it is.
    if (status == 416) {
        done = true;
        close();
        return;
    }
    if (status != 200 && status != 206) {
        close();
        // A file fetch gets one second try without the held part; retried stops the recursion
        // there. Status 0, when no head arrived, takes this way too.
        if (retried || target.empty())
            VLX_THROW(SeriousError, host);
        std::remove(target.c_str());
        start(true);
        return;
    }

    if (target.empty()) {
        if (expectedBytes > kMostMemoryBytes)
            VLX_THROW(SeriousError, "");
        std::string body;
        // readBody() may return less than asked for, so blocks are gathered until the announced
        // length is reached. data is set only from a complete body.
        while (body.size() < expectedBytes) {
            const std::string block = readBody(std::size_t(expectedBytes - body.size()));
            if (block.empty())
                VLX_THROW(SeriousError, "");
            body += block;
        }
        data = body;
        done = true;
        close();
        return;
    }

    // A server that ignores the range sends the whole file again: it
    // replaces the held part instead of following it.
    const bool resumed = held > 0 && status == 206;
    // A failed fopen leaves the pointer null, which iterate() checks before it reads.
    m_targetFile.reset(std::fopen(target.c_str(), resumed ? "ab" : "wb"));
    receivedBytes = 0;
    if (resumed) {
        // The last byte held comes again; it is dropped.
        if (readBody(1).size() != 1)
            VLX_THROW(SeriousError, "");
        // Makes the length that of the whole file: with 100 bytes held of 1000, the answer
        // announces 901, and 901 - 1 + 100 is 1000.
        expectedBytes = expectedBytes - 1 + std::uint64_t(held);
        receivedBytes = std::uint64_t(held);
    }
    started = true;
}

// Returns the status of the last answer in a chain of redirects. Each hop opens a new connection
// and sends the same range again.
int WinHTTPFetcher::sendRequest(const std::string &range)
{
    const QString scheme = m_secure ? QStringLiteral("https") : QStringLiteral("http");
    const quint16 defaultPort = m_secure ? kSecurePort : kPlainPort;
    QUrl address(scheme + QStringLiteral("://") + QString::fromStdString(host) + QString::fromStdString(path));
    for (int redirects = 0;; ++redirects) {
        close();
        // Bytes left from the previous answer would otherwise be taken for the start of the next
        // head.
        m_buffer.clear();
        const quint16 port = quint16(address.port(defaultPort));
        if (m_secure) {
            // The system's authorities and the host name decide; nothing here relaxes the check.
            auto *socket = new QSslSocket;
            m_socket.reset(socket);
            // A refused certificate is told apart, with its reasons.
            std::string refusals;
            QObject::connect(socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors),
                             [&refusals](const QList<QSslError> &errors) {
                                 for (const QSslError &error : errors)
                                     refusals += (refusals.empty() ? "" : "; ") + error.errorString().toStdString();
                             });
            socket->connectToHostEncrypted(address.host(), port);
            const bool encrypted = socket->waitForEncrypted(waitMs());
            // The handler refers to the local refusals, while the socket outlives this block, so
            // the connection must go first.
            socket->disconnect();
            if (!encrypted && !refusals.empty())
                VLX_THROW(SeriousError, formatString("%d: ", kCertificateRefused) + refusals);
            if (!encrypted)
                VLX_THROW(SeriousError, formatString("%d", kCannotConnect));
        } else {
            m_socket = std::make_unique<QTcpSocket>();
            m_socket->connectToHost(address.host(), port);
            if (!m_socket->waitForConnected(waitMs()))
                VLX_THROW(SeriousError, formatString("%d", kCannotConnect));
        }
        std::string hostHeader = address.host(QUrl::FullyEncoded).toStdString();
        if (address.port() > 0 && address.port() != defaultPort)
            hostHeader += formatString(":%d", address.port());
        // The request line needs at least a slash, and a fragment is not sent to servers.
        const QByteArray object = address.path(QUrl::FullyEncoded).isEmpty()
                                      ? QByteArray("/")
                                      : address.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority
                                                          | QUrl::RemoveFragment);
        std::string request = "GET " + object.toStdString() + " HTTP/1.1\r\nHost: " + hostHeader
                              + "\r\nUser-Agent: VLX_Switcher\r\nAccept: */*\r\nCache-Control: no-cache\r\n"
                                "Connection: close\r\n";
        if (!range.empty())
            request += "Range: " + range + "\r\n";
        request += "\r\n";
        m_socket->write(request.data(), qint64(request.size()));
        // write() only queues the bytes; this loop sends them before an answer is awaited.
        while (m_socket->bytesToWrite() > 0) {
            if (!m_socket->waitForBytesWritten(waitMs()))
                VLX_THROW(SeriousError, formatString("%d", kCannotConnect));
        }
        int status = 0;
        std::string location;
        readHead(status, location);
        // A redirect without a Location, or one met after ten hops, is returned as it is, and
        // start() treats its status as a failure.
        if (!isRedirect(status) || location.empty() || redirects == kMostRedirects)
            return status;
        // Resolving against the current address lets a Location be relative.
        const QUrl next = address.resolved(QUrl(QString::fromStdString(location)));
        // Only the fetch's own scheme is spoken here: any other target ends the chase.
        if (next.scheme() != scheme || next.host().isEmpty())
            return status;
        address = next;
    }
}

// Reads up to the blank line that ends the head, takes status, length and Location from it, and
// leaves any body bytes already received in m_buffer for readBody().
void WinHTTPFetcher::readHead(int &status, std::string &location)
{
    std::size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (m_buffer.size() > kMostHeadBytes)
            VLX_THROW(SeriousError, "");
        // waitForReadyRead() waits for new data, so bytes the socket already holds are looked for
        // first.
        if (m_socket->bytesAvailable() == 0 && !waitForData()) {
            status = 0;
            return;
        }
        m_buffer += m_socket->readAll().toStdString();
    }
    const std::string head = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 4);

    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    status = 0;
    // Twelve characters are the shortest line with a full code, as in "HTTP/1.1 200"; atoi stops
    // at the blank after the code.
    if (statusLine.compare(0, 5, "HTTP/") == 0 && statusLine.size() >= 12)
        status = std::atoi(statusLine.c_str() + statusLine.find(' ') + 1);
    bool hasLength = false;
    bool encoded = false;
    // lineEnd stands on the break before the next header. The last header has no break after it,
    // so find gives npos and the loop ends.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon);
        const std::string value = trimmed(line.substr(colon + 1));
        if (qstricmp(name.c_str(), "Content-Length") == 0) {
            char *rest = nullptr;
            expectedBytes = std::strtoull(value.c_str(), &rest, 10);
            // strtoull would accept a minus sign and wrap the value, and would stop quietly at
            // trailing text; both count as no length.
            hasLength = !value.empty() && *rest == '\0' && value[0] != '-';
        } else if (qstricmp(name.c_str(), "Transfer-Encoding") == 0) {
            encoded = true;
        } else if (qstricmp(name.c_str(), "Location") == 0) {
            location = value;
        }
    }
    // readBody() counts this down, while expectedBytes stays whole for the progress and the final
    // comparison.
    m_bodyLeft = expectedBytes;
    // A Content-Length beside a Transfer-Encoding frames nothing: chunks
    // read as its bytes would keep their framing.
    if ((status == 200 || status == 206) && (!hasLength || encoded))
        VLX_THROW(SeriousError, formatString("%d", kHeaderNotFound));
}

// Returns at most count bytes, often fewer, and never more than the announced length. An empty
// result means the end of the body or a failure; m_readFailed tells which.
std::string WinHTTPFetcher::readBody(std::size_t count)
{
    m_readFailed = false;
    count = std::size_t(std::min<std::uint64_t>(count, m_bodyLeft));
    if (count == 0)
        return std::string();
    while (m_buffer.empty()) {
        if (m_socket->bytesAvailable() == 0 && !waitForData()) {
            // A server that closes early ends the answer; one that falls silent,
            // or is still sending at the deadline, fails it.
            m_readFailed = m_deadline.hasExpired() || m_socket->error() != QAbstractSocket::RemoteHostClosedError;
            return std::string();
        }
        m_buffer = m_socket->readAll().toStdString();
    }
    const std::string block = m_buffer.substr(0, count);
    m_buffer.erase(0, block.size());
    m_bodyLeft -= block.size();
    return block;
}

bool WinHTTPFetcher::waitForData()
{
    return !m_deadline.hasExpired() && m_socket->waitForReadyRead(waitMs());
}

int WinHTTPFetcher::waitMs() const
{
    // remainingTime() is -1 for a timer without limit, which gives the full 30000 ms; with 5000 ms
    // left the wait is 5000.
    const qint64 left = m_deadline.remainingTime();
    return left < 0 ? kWaitMs : int(std::min<qint64>(left, kWaitMs));
}

void WinHTTPFetcher::close()
{
    // abort() drops the connection at once, without waiting for pending data. Calling close()
    // again does no harm, as the socket is then null.
    if (m_socket)
        m_socket->abort();
    m_socket.reset();
}

// A transfer that fails starts again from nothing next time.
void WinHTTPFetcher::failTransfer()
{
    m_targetFile.reset();
    std::remove(target.c_str());
}

bool WinHTTPFetcher::report()
{
    if (callback)
        callback(id, 1.0f, 1.0f);
    return true;
}

// Does one step and returns true only when the fetch is done. A call can block while it connects
// or waits for data.
bool WinHTTPFetcher::iterate()
{
    if (!started) {
        // Done without being started: the constructor has already fetched into memory.
        if (done)
            return report();
        start(false);
    }
    // start() may have finished the fetch by itself, on a 416 answer.
    if (done)
        return report();
    if (!m_targetFile)
        VLX_THROW(SeriousError, "");

    const std::string block = readBody(kBlockBytes);
    if (block.empty() && m_readFailed) {
        failTransfer();
        VLX_THROW(SeriousError, "");
    }
    if (block.empty()) {
        // The answer has ended; a later call resumes it when it fell short.
        const bool closed = std::fclose(m_targetFile.release()) == 0;
        if (!closed) {
            failTransfer();
            VLX_THROW(SeriousError, "");
        }
        if (receivedBytes == expectedBytes) {
            done = true;
            close();
            return report();
        }
        close();
        // The next call runs start() again, which goes on from the file's size: 600 bytes of 1000
        // written lead to a request from byte 599.
        started = false;
        return false;
    }
    receivedBytes += block.size();
    if (std::fwrite(block.data(), 1, block.size(), m_targetFile.get()) != block.size()) {
        failTransfer();
        VLX_THROW(SeriousError, "");
    }
    // A block was read, so expectedBytes is at least 1 here. Even the last block returns false;
    // the call after it finds the end and closes the file.
    if (callback)
        callback(id, float(double(receivedBytes) / double(expectedBytes)), 1.0f);
    return false;
}
