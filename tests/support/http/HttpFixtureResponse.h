#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace TestSupport {

class HttpFixtureGate;
struct HttpFixtureRequest;

// A scripted answer of the loopback HTTP fixture, built in one expression:
//     HttpFixtureResponse::pattern(50 << 20).honourRanges().pace(64 << 10, 20)
//     HttpFixtureResponse::redirect("../b").setCookie("id=1; Path=/")
//     HttpFixtureResponse::ok("secret").requireBasicAuth("user", "pass")
// Every answer carries Content-Length unless it is chunked or sent without
// one (then the connection closes after the body).
class HttpFixtureResponse final
{
public:
    // What the connection sends for one request: status line, headers, the
    // slice of the body, and how the transfer behaves.
    struct Plan
    {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers;
        std::function<std::unique_ptr<QIODevice>()> openBody; // at the body's start
        qint64 bodyOffset = 0;
        qint64 bodyLength = 0;
        bool sendBody = true; // false for HEAD
        bool chunked = false;
        int chunkSize = 0;
        bool closeWhenDone = false;
        bool closeUnanswered = false;
        int delayMs = 0;
        qint64 stallAfter = -1; // body bytes sent before going silent
        qint64 closeAfter = -1; // body bytes sent before closing
        qint64 paceBytes = 0;   // at most this many body bytes ...
        int paceMs = 0;         // ... per this many milliseconds
        qint64 headPaceBytes = 0; // the same for the status line and headers
        int headPaceMs = 0;
        std::shared_ptr<HttpFixtureGate> gate; // while closed, nothing ...
        qint64 holdAt = 0;                     // ... from this byte of the whole body on
        QByteArray interim;       // sent before the head
        QByteArray unrequested;   // sent after the whole answer ...
        int unrequestedDelayMs = 0; // ... this long after it

        QByteArray head() const; // status line and headers, up to the blank line
    };

    // An empty 200.
    HttpFixtureResponse() = default;

    static HttpFixtureResponse ok(const QByteArray &body,
                                  const QByteArray &contentType = "application/octet-stream");
    // The body is read from the file while it is sent, never held whole.
    static HttpFixtureResponse file(const QString &path);
    // A generated body of PatternData bytes.
    static HttpFixtureResponse pattern(qint64 size);
    static HttpFixtureResponse status(int code, const QByteArray &body = QByteArray());
    // The location goes out as given: absolute, relative or empty.
    static HttpFixtureResponse redirect(const QByteArray &location, int code = 302);

    HttpFixtureResponse &header(const QByteArray &name, const QByteArray &value);
    HttpFixtureResponse &setCookie(const QByteArray &cookie);
    // A single "bytes=" range gives 206 with Content-Range, one beyond the end
    // 416; without this (the default) Range is ignored and 200 comes back. An
    // If-Range that is not this answer's ETag or Last-Modified header (set
    // with header()) has the range ignored too, as a changed file would.
    HttpFixtureResponse &honourRanges(bool honour = true);
    // Without "Authorization: Basic" of exactly these credentials the answer
    // is 401 with a Basic challenge instead.
    HttpFixtureResponse &requireBasicAuth(const QByteArray &user, const QByteArray &password);
    HttpFixtureResponse &delay(int ms);
    // Headers then nothing, the connection held open.
    HttpFixtureResponse &stallAfterHeaders() { return stallAfter(0); }
    HttpFixtureResponse &stallAfter(qint64 bodyBytes);
    HttpFixtureResponse &closeAfter(qint64 bodyBytes);
    // The whole answer, then the connection closed without a word in the
    // head: a server whose keep-alive ran out between two requests.
    HttpFixtureResponse &closeWhenDone();
    // The connection closed as the request arrives, not a byte answered.
    HttpFixtureResponse &closeUnanswered();
    HttpFixtureResponse &chunked(int chunkSize = 4096);
    HttpFixtureResponse &withoutContentLength();
    HttpFixtureResponse &pace(qint64 bytes, int everyMs);
    // The status line and headers trickle out: this many bytes per interval,
    // the first piece after one interval.
    HttpFixtureResponse &paceHead(qint64 bytes, int everyMs);
    // While the gate is closed, the body's bytes from `bodyByte` on (counted
    // from the start of the whole body, whatever range was asked) are held
    // back, the connection kept open.
    HttpFixtureResponse &holdAt(qint64 bodyByte, std::shared_ptr<HttpFixtureGate> gate);
    // Whole interim answers, such as "HTTP/1.1 100 Continue\r\n\r\n",
    // sent before the answer's own head.
    HttpFixtureResponse &interim(const QByteArray &heads);
    // Bytes nobody asked for (another answer, a body after a HEAD's head),
    // sent this long after the answer is complete; the connection answers
    // its next request only after them.
    HttpFixtureResponse &unrequestedAfter(const QByteArray &bytes, int delayMs);

    qint64 bodySize() const;
    // A device positioned at the start of the body; the caller owns it.
    std::unique_ptr<QIODevice> openBody() const;

    Plan planFor(const HttpFixtureRequest &request) const;

private:
    enum class BodyKind { Bytes, File, Pattern };

    Plan challenge() const;
    bool ifRangeHolds(const QByteArray &ifRange) const;

    int m_status = 200;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    BodyKind m_bodyKind = BodyKind::Bytes;
    QByteArray m_bytes;
    QString m_filePath;
    qint64 m_patternSize = 0;
    bool m_honourRanges = false;
    QByteArray m_expectedAuthorization;
    int m_delayMs = 0;
    qint64 m_stallAfter = -1;
    qint64 m_closeAfter = -1;
    bool m_closeWhenDone = false;
    bool m_closeUnanswered = false;
    bool m_chunked = false;
    int m_chunkSize = 0;
    bool m_withContentLength = true;
    qint64 m_paceBytes = 0;
    int m_paceMs = 0;
    qint64 m_headPaceBytes = 0;
    int m_headPaceMs = 0;
    std::shared_ptr<HttpFixtureGate> m_gate;
    qint64 m_holdAt = 0;
    QByteArray m_interim;
    QByteArray m_unrequested;
    int m_unrequestedDelayMs = 0;
};

// The byte range a "Range" header asks of a body of `size` bytes: a single
// "bytes=first-last", "bytes=first-" or "bytes=-suffix". `valid` is false for
// anything else (the header is then ignored); `satisfiable` false when the
// range lies beyond the body.
struct HttpByteRange
{
    bool valid = false;
    bool satisfiable = false;
    qint64 first = 0;
    qint64 length = 0;

    static HttpByteRange parse(const QByteArray &header, qint64 size);
};

} // namespace TestSupport

Q_DECLARE_METATYPE(TestSupport::HttpFixtureResponse)
