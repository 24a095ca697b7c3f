/*
 * Collects a scripted answer through chained setters and turns it into a Plan for one request. The
 * setters record values; planFor decides, in a fixed order: credentials, byte range, then how the
 * end of the body is marked. Refused credentials and an unsatisfiable range return early with a
 * bare plan that carries none of the scripted delays, pacing or gate. The body is not opened while
 * planning: the plan holds a function that opens a fresh device from a copy of the answer.
 */
#include "support/http/HttpFixtureResponse.h"

#include "support/http/HttpFixtureRequest.h"
#include "support/http/PatternData.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

namespace TestSupport {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Takes digits only, because toLongLong alone would also accept a sign or surrounding blanks. A
// number too large for qint64 fails through `ok`.
bool parseNumber(const QByteArray &text, qint64 *value)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok;
}

} // namespace

HttpByteRange HttpByteRange::parse(const QByteArray &header, qint64 size)
{
    HttpByteRange range;
    const QByteArray value = header.trimmed();
    // Several ranges in one header count as invalid, so the whole body is sent instead of a
    // multipart answer. The unit is matched with its case.
    if (!value.startsWith("bytes=") || value.contains(','))
        return range;
    const QByteArray set = value.mid(6).trimmed();
    const int dash = set.indexOf('-');
    if (dash < 0)
        return range;
    const QByteArray firstText = set.left(dash).trimmed();
    const QByteArray lastText = set.mid(dash + 1).trimmed();
    qint64 first = 0;
    qint64 last = 0;
    // The suffix form counts from the end: with a size of 1000, "-200" gives first 800 and length
    // 200, while "-5000" is cut to the whole body, first 0 and length 1000. "-0" is well formed
    // but asks for nothing, hence unsatisfiable.
    if (firstText.isEmpty()) {
        qint64 suffix = 0;
        if (!parseNumber(lastText, &suffix))
            return range;
        range.valid = true;
        range.satisfiable = suffix > 0 && size > 0;
        range.first = std::max<qint64>(0, size - suffix);
        range.length = size - range.first;
        return range;
    }
    if (!parseNumber(firstText, &first))
        return range;
    if (lastText.isEmpty()) {
        last = size - 1;
    } else if (!parseNumber(lastText, &last) || last < first) {
        return range;
    }
    // Well formed from here on, even if it starts beyond the end; the caller needs that difference
    // to choose between ignoring the header and answering 416.
    range.valid = true;
    range.satisfiable = first < size;
    range.first = first;
    // The last byte is inclusive and cut to the body: with a size of 1000, "900-5000" gives
    // min(5000, 999) - 900 + 1 = 100 bytes. When first is at or past the size the length comes out
    // zero or negative, so check `satisfiable` before using it.
    range.length = std::min(last, size - 1) - first + 1;
    return range;
}

QByteArray HttpFixtureResponse::Plan::head() const
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &field : headers)
        out += field.first + ": " + field.second + "\r\n";
    return out + "\r\n";
}

HttpFixtureResponse HttpFixtureResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    HttpFixtureResponse response;
    response.m_bytes = body;
    response.header("Content-Type", contentType);
    return response;
}

HttpFixtureResponse HttpFixtureResponse::file(const QString &path)
{
    HttpFixtureResponse response;
    response.m_bodyKind = BodyKind::File;
    response.m_filePath = path;
    response.header("Content-Type", "application/octet-stream");
    return response;
}

HttpFixtureResponse HttpFixtureResponse::pattern(qint64 size)
{
    HttpFixtureResponse response;
    response.m_bodyKind = BodyKind::Pattern;
    response.m_patternSize = size;
    response.header("Content-Type", "application/octet-stream");
    return response;
}

HttpFixtureResponse HttpFixtureResponse::status(int code, const QByteArray &body)
{
    HttpFixtureResponse response;
    response.m_status = code;
    response.m_bytes = body;
    if (!body.isEmpty())
        response.header("Content-Type", "text/plain");
    return response;
}

HttpFixtureResponse HttpFixtureResponse::redirect(const QByteArray &location, int code)
{
    HttpFixtureResponse response = status(code);
    // An empty location leaves the header out altogether, which gives a redirect status without a
    // target.
    if (!location.isEmpty())
        response.header("Location", location);
    return response;
}

HttpFixtureResponse &HttpFixtureResponse::header(const QByteArray &name, const QByteArray &value)
{
    // Appends and never replaces, so repeated names such as Set-Cookie each go out on a line of
    // their own, in the order of the calls.
    m_headers.append({name, value});
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::setCookie(const QByteArray &cookie)
{
    return header("Set-Cookie", cookie);
}

HttpFixtureResponse &HttpFixtureResponse::honourRanges(bool honour)
{
    m_honourRanges = honour;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::requireBasicAuth(const QByteArray &user,
                                                           const QByteArray &password)
{
    // Holds the complete header value expected; planFor compares it byte for byte, including the
    // spelling of "Basic". A non-empty value is also what switches the check on.
    m_expectedAuthorization = "Basic " + (user + ':' + password).toBase64();
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::delay(int ms)
{
    m_delayMs = ms;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::stallAfter(qint64 bodyBytes)
{
    m_stallAfter = bodyBytes;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::closeAfter(qint64 bodyBytes)
{
    m_closeAfter = bodyBytes;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::chunked(int chunkSize)
{
    m_chunked = true;
    m_chunkSize = chunkSize;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::closeWhenDone()
{
    m_closeWhenDone = true;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::closeUnanswered()
{
    m_closeUnanswered = true;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::withoutContentLength()
{
    m_withContentLength = false;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::pace(qint64 bytes, int everyMs)
{
    m_paceBytes = bytes;
    m_paceMs = everyMs;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::paceHead(qint64 bytes, int everyMs)
{
    m_headPaceBytes = bytes;
    m_headPaceMs = everyMs;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::holdAt(qint64 bodyByte, std::shared_ptr<HttpFixtureGate> gate)
{
    m_holdAt = bodyByte;
    m_gate = std::move(gate);
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::interim(const QByteArray &heads)
{
    m_interim = heads;
    return *this;
}

HttpFixtureResponse &HttpFixtureResponse::unrequestedAfter(const QByteArray &bytes, int delayMs)
{
    m_unrequested = bytes;
    m_unrequestedDelayMs = delayMs;
    return *this;
}

qint64 HttpFixtureResponse::bodySize() const
{
    switch (m_bodyKind) {
    // Looked up anew for each plan, so a file changed between two requests is announced with its
    // new size. A file that does not exist counts as 0 bytes.
    case BodyKind::File: return QFileInfo(m_filePath).size();
    case BodyKind::Pattern: return m_patternSize;
    case BodyKind::Bytes: break;
    }
    return m_bytes.size();
}

// Each call makes a new device with its own read position, so several requests can read the same
// answer independently. The device starts at byte 0 of the whole body; a range is applied through
// the plan's bodyOffset, not here.
std::unique_ptr<QIODevice> HttpFixtureResponse::openBody() const
{
    std::unique_ptr<QIODevice> device;
    switch (m_bodyKind) {
    case BodyKind::File: device = std::make_unique<QFile>(m_filePath); break;
    case BodyKind::Pattern: device = std::make_unique<PatternDevice>(m_patternSize); break;
    case BodyKind::Bytes: {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(m_bytes);
        device = std::move(buffer);
        break;
    }
    }
    device->open(QIODevice::ReadOnly);
    return device;
}

// Built from a default Plan, so the scripted status, headers and transfer behaviour do not show
// before the credentials match. The body length stays 0 and openBody stays empty.
HttpFixtureResponse::Plan HttpFixtureResponse::challenge() const
{
    Plan plan;
    plan.status = 401;
    plan.headers = {{"WWW-Authenticate", "Basic realm=\"vlx-fixture\""},
                    {"Content-Type", "text/plain"},
                    {"Content-Length", "0"}};
    return plan;
}

bool HttpFixtureResponse::ifRangeHolds(const QByteArray &ifRange) const
{
    // Null means that the request had no If-Range, so the range applies unconditionally.
    if (ifRange.isNull())
        return true;
    // As a real server compares: a strong ETag exactly, else the date exactly.
    const QByteArray value = ifRange.trimmed();
    for (const auto &header : m_headers) {
        const QByteArray name = header.first.toLower();
        // A weak tag never matches an ETag header: the value W/"a1" fails even if the answer
        // carries exactly that, while "a1" in its quotes matches its equal. Dates are compared as
        // text, so the same moment written differently does not match.
        if ((name == "etag" && !value.startsWith("W/")) || name == "last-modified") {
            if (header.second == value)
                return true;
        }
    }
    return false;
}

HttpFixtureResponse::Plan HttpFixtureResponse::planFor(const HttpFixtureRequest &request) const
{
    // Comes before all else, so a request without the right credentials learns neither the size
    // nor the range support.
    if (!m_expectedAuthorization.isEmpty()
        && request.header("Authorization") != m_expectedAuthorization)
        return challenge();

    Plan plan;
    plan.status = m_status;
    plan.headers = m_headers;
    plan.delayMs = m_delayMs;
    plan.stallAfter = m_stallAfter;
    plan.closeAfter = m_closeAfter;
    plan.closeWhenDone = m_closeWhenDone;
    plan.closeUnanswered = m_closeUnanswered;
    plan.paceBytes = m_paceBytes;
    plan.paceMs = m_paceMs;
    plan.headPaceBytes = m_headPaceBytes;
    plan.headPaceMs = m_headPaceMs;
    plan.gate = m_gate;
    plan.holdAt = m_holdAt;
    plan.interim = m_interim;
    plan.unrequested = m_unrequested;
    plan.unrequestedDelayMs = m_unrequestedDelayMs;
    plan.sendBody = request.method != "HEAD";

    const qint64 size = bodySize();
    plan.bodyLength = size;
    if (m_honourRanges) {
        plan.headers.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
        const QByteArray rangeHeader = request.header("Range");
        const HttpByteRange range = HttpByteRange::parse(rangeHeader, size);
        // The range counts only for a scripted 200; a scripted 404, for instance, keeps its status
        // and whole body. A malformed range or a failed If-Range likewise falls through to the
        // full answer.
        if (!rangeHeader.isNull() && range.valid && m_status == 200 && ifRangeHolds(request.header("If-Range"))) {
            if (!range.satisfiable) {
                Plan refused;
                refused.status = 416;
                refused.headers = {{"Content-Range", "bytes */" + QByteArray::number(size)},
                                   {"Content-Length", "0"}};
                return refused;
            }
            // With a size of 1000, "bytes=200-299" gives offset 200, length 100 and "bytes
            // 200-299/1000". The end is first + length - 1 because Content-Range names the last
            // byte inclusively.
            plan.status = 206;
            plan.bodyOffset = range.first;
            plan.bodyLength = range.length;
            plan.headers.append(qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(range.first) + '-'
                                     + QByteArray::number(range.first + range.length - 1) + '/'
                                     + QByteArray::number(size)));
        }
    }

    // Exactly one way of marking the body's end is chosen, and chunked wins over the
    // Content-Length setting. The length announced is that of the slice, so this has to follow the
    // range handling.
    if (m_chunked) {
        plan.chunked = true;
        plan.chunkSize = m_chunkSize;
        plan.headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
    } else if (m_withContentLength) {
        plan.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray::number(plan.bodyLength)));
    } else {
        // With neither a length nor chunks, the client can recognise the end of the body only by
        // the connection closing.
        plan.closeWhenDone = true;
        plan.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    }
    // Cleared only after the headers are built, so that a HEAD answer announces the same
    // Content-Length as the GET would.
    if (!plan.sendBody)
        plan.bodyLength = 0;

    // Captured by value because the plan may outlive this object: the server plans from a local
    // response that is gone once dispatch returns.
    const HttpFixtureResponse body = *this;
    plan.openBody = [body] { return body.openBody(); };
    return plan;
}

} // namespace TestSupport
