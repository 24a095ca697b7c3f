/*
 * Downloads one piece of a torrent over HTTP from a web seed, checks its SHA-1 and hands the bytes
 * out in a signal. The piece is cut into slices, one per file it touches, fetched in turn:
 * askSlice sends a range request, onMetaData decides whether the answer's body counts, readBody
 * collects it and endSlice moves to the next slice. Refusals and broken connections go through
 * askAgainOrFail to a timer that runs askSlice again, keeping the bytes already held. Other
 * failures go to fail, and m_ended makes sure that done or failed is emitted once.
 */
#include "torrent/WebSeedPieceFetch.h"

#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <libtorrent/torrent_info.hpp>

#include <algorithm>

namespace {

constexpr int kMaxRedirects = 5;
constexpr int kQuotaTickMs = 100;

// Loopback, private and link-local addresses, and the unspecified one; an
// IPv4 address written as IPv6 is the IPv4 one.
bool isLocalAddress(QHostAddress address)
{
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(ipv4);
    static const char *const localNets[] = {"127.0.0.0/8",   "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                            "169.254.0.0/16", "0.0.0.0/8",  "::1/128",       "fc00::/7",
                                            "fe80::/10",      "::/128"};
    for (const char *net : localNets) {
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(net))))
            return true;
    }
    return false;
}

// "bytes first-last/size" as the answer to the range asked for.
bool rangeAnswered(const QByteArray &contentRange, qint64 first, qint64 last)
{
    static const QRegularExpression form(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(contentRange));
    return match.hasMatch() && match.captured(1).toLongLong() == first && match.captured(2).toLongLong() == last;
}

// A name that stands for this machine wherever it is looked up.
bool isLocalName(const QString &host)
{
    const QString name = host.toLower();
    // The leading dot keeps a name such as "mylocalhost" from matching.
    return name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"));
}

// Answers by which a server asks its client to come back later; they are met with a pause instead
// of an immediate failure.
bool isRefusal(int status)
{
    return status == 429 || status == 503;
}

// Failures without an answer, which a later attempt may not meet.
bool isTransient(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

} // namespace

WebSeedPieceFetch::WebSeedPieceFetch(std::shared_ptr<const lt::torrent_info> torrent, lt::piece_index_t piece,
                                     QUrl webSeed, QByteArray userAgent, qint64 bytesPerSecond, Limits limits,
                                     QObject *parent)
    : QObject(parent)
    , m_torrent(std::move(torrent))
    , m_piece(piece)
    , m_webSeed(std::move(webSeed))
    , m_userAgent(std::move(userAgent))
    , m_bytesPerSecond(bytesPerSecond)
    , m_limits(limits)
{
    m_pauseTimer.setSingleShot(true);
    connect(&m_pauseTimer, &QTimer::timeout, this, &WebSeedPieceFetch::askSlice);
    m_rateTimer.setInterval(m_limits.rateWindowMs);
    connect(&m_rateTimer, &QTimer::timeout, this, &WebSeedPieceFetch::checkRate);
    m_quotaTimer.setInterval(kQuotaTickMs);
    connect(&m_quotaTimer, &QTimer::timeout, this, [this] {
        // The quota is set, not added to, so what one tick leaves unused is not saved up. At 50000
        // bytes a second a tick allows 50000 * 100 / 1000 + 1 = 5001 bytes; the 1 keeps rates
        // below 10 bytes a second from rounding down to nothing.
        m_quota = m_bytesPerSecond * kQuotaTickMs / 1000 + 1;
        // Bytes left in the reply's buffer for want of quota bring no new readyRead, so the tick
        // has to fetch them itself.
        readBody();
    });
}

// Destroying a running fetch cancels it silently: neither done nor failed is emitted.
WebSeedPieceFetch::~WebSeedPieceFetch()
{
    dropReply();
}

QUrl WebSeedPieceFetch::fileAddress(const QUrl &webSeed, const lt::file_storage &files, lt::file_index_t file)
{
    // Each character but the letters, digits, "/-_!.~*()" escaped, of the
    // path's UTF-8 bytes.
    const QByteArray path = QByteArray::fromStdString(files.file_path(file, std::string()));
    // The base is already encoded and is joined as it is; only the file's path is escaped here. A
    // base path "/seed" and the file "a b/c#1.bin" give "/seed/a%20b/c%231.bin".
    QByteArray address = webSeed.toEncoded();
    if (!address.endsWith('/'))
        address.append('/');
    return QUrl::fromEncoded(address + QUrl::toPercentEncoding(QString::fromUtf8(path), "/!*()"), QUrl::StrictMode);
}

// To be called once per object, as neither m_pieceBytes nor m_ended is reset. Connect to the
// signals first: a piece that needs no request, being all padding, ends before start returns.
void WebSeedPieceFetch::start()
{
    Logging::ObjectNDC ndc(m_logContext);
    const lt::file_storage &files = m_torrent->files();
    m_slices = files.map_block(m_piece, 0, files.piece_size(m_piece));
    m_pieceBytes.reserve(files.piece_size(m_piece));
    m_slice = 0;
    LOG_INFO("Fetching piece %1 from web seed %2 in %3 requests", static_cast<int>(m_piece),
             m_webSeed.toString(QUrl::RemoveUserInfo), int(m_slices.size()));
    if (m_bytesPerSecond > 0)
        m_quotaTimer.start();
    askSlice();
}

// Sends the request for the current slice, or ends the fetch when none is left. It runs from
// start, from endSlice and from the pause timer; in the last case m_slice is unchanged and
// m_sliceBytes may hold the slice's beginning.
void WebSeedPieceFetch::askSlice()
{
    Logging::ObjectNDC ndc(m_logContext);
    const lt::file_storage &files = m_torrent->files();
    // A pad file is zeros the server never holds.
    while (m_slice < m_slices.size() && files.pad_file_at(m_slices[m_slice].file_index)) {
        m_pieceBytes.append(QByteArray(int(m_slices[m_slice].size), '\0'));
        ++m_slice;
    }
    if (m_slice == m_slices.size()) {
        const auto expected = m_torrent->hash_for_piece(m_piece);
        const QByteArray digest = QCryptographicHash::hash(m_pieceBytes, QCryptographicHash::Sha1);
        // The comparison is with the v1 SHA-1, so a torrent without v1 hashes fails here as well.
        if (!m_torrent->info_hashes().has_v1()
            || digest != QByteArray(expected.data(), int(expected.size()))) {
            fail(QStringLiteral("the bytes do not match the torrent"));
            return;
        }
        m_ended = true;
        // The rate timer needs no stop here, since endSlice has stopped it before coming back to
        // askSlice.
        m_quotaTimer.stop();
        emit done(m_pieceBytes);
        return;
    }
    const lt::file_slice &slice = m_slices[m_slice];
    // What arrived of the slice before a cut is kept: the rest is asked.
    const qint64 first = slice.offset + m_sliceBytes.size();
    // HTTP ranges include their last byte. A slice at offset 1000 of 500 bytes, with 200 already
    // held, is asked for as 1200-1499.
    const qint64 last = slice.offset + slice.size - 1;
    QNetworkRequest request(fileAddress(m_webSeed, files, slice.file_index));
    request.setRawHeader("Range", "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last));
    request.setRawHeader("User-Agent", m_userAgent);
    // The bytes as the file holds them.
    request.setRawHeader("Accept-Encoding", "identity");
    // Qt holds each redirection until redirectAllowed is emitted on the reply, which leaves the
    // decision to onRedirected.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Must be cleared for every request: otherwise the body of an error answer could be appended
    // to the slice before onMetaData has judged its headers.
    m_bodyTaken = false;
    m_reply = m_manager.get(request);
    // With a full buffer Qt stops reading from the socket, which slows the server down; without
    // this bound the quota would only delay reading while the answer piled up in memory. The bound
    // is a fifth of a second's bytes, at least 16384: 200000 at 1000000 bytes a second, but 16384
    // at 50000.
    if (m_bytesPerSecond > 0)
        m_reply->setReadBufferSize(std::max<qint64>(16 * 1024, m_bytesPerSecond / 5));
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &WebSeedPieceFetch::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &WebSeedPieceFetch::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &WebSeedPieceFetch::onFinished);
    connect(m_reply, &QNetworkReply::redirected, this, &WebSeedPieceFetch::onRedirected);
    m_windowBytes = 0;
    m_rateTimer.start();
}

void WebSeedPieceFetch::onRedirected(const QUrl &target)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QUrl from = m_reply->url();
    const QString scheme = target.scheme();
    // Only endSlice resets the count, so repeated attempts at a slice share it: five redirections
    // are let through and the sixth fails.
    if (++m_redirects > kMaxRedirects) {
        fail(QStringLiteral("more than %1 redirections").arg(kMaxRedirects));
    } else if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        fail(QStringLiteral("a redirection to %1").arg(scheme));
    } else if (from.scheme() == QLatin1String("https") && scheme == QLatin1String("http")) {
        fail(QStringLiteral("a redirection from https to http"));
    } else if (webSeedIsLocal()) {
        // A web seed that is itself local may redirect to local addresses, so no lookup is made.
        emit m_reply->redirectAllowed();
    } else if (isLocalName(target.host())) {
        fail(QStringLiteral("a redirection to the local address %1").arg(target.host()));
    } else {
        // A web seed elsewhere may not send its client to this machine's
        // network: the target's addresses are looked up first.
        const QPointer<QNetworkReply> reply = m_reply;
        QHostInfo::lookupHost(target.host(), this, [this, reply, target](const QHostInfo &info) {
            // The lookup ends later, when the reply may have been dropped or replaced by another
            // attempt's; its result is then ignored.
            if (!reply || reply != m_reply || m_ended)
                return;
            const QList<QHostAddress> addresses = info.addresses();
            // One local address among several is enough to refuse, and so is a lookup that finds
            // none.
            if (addresses.isEmpty() || std::any_of(addresses.begin(), addresses.end(), isLocalAddress))
                fail(QStringLiteral("a redirection to the local address %1").arg(target.host()));
            else
                emit reply->redirectAllowed();
        });
    }
}

bool WebSeedPieceFetch::webSeedIsLocal() const
{
    // QHostAddress is null for a host that is not a literal address. Such a name is not looked up,
    // and counts as local only if isLocalName says so.
    const QHostAddress address(m_webSeed.host());
    return isLocalName(m_webSeed.host()) || (!address.isNull() && isLocalAddress(address));
}

// Judges an answer by its headers, before any of its body is taken. It can run more than once per
// request, as a redirection's answer has headers too.
void WebSeedPieceFetch::onMetaData()
{
    Logging::ObjectNDC ndc(m_logContext);
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The redirection's own answer: its target is checked in onRedirected.
    if (status >= 300 && status < 400)
        return;
    const lt::file_slice &slice = m_slices[m_slice];
    const qint64 first = slice.offset + m_sliceBytes.size();
    const qint64 last = slice.offset + slice.size - 1;
    const qint64 fileSize = m_torrent->files().file_size(slice.file_index);
    if (isRefusal(status)) {
        askAgainOrFail(answerText());
        return;
    }
    // Only the range asked for: a server that sends a whole file in its
    // place would have it all read into memory.
    const bool whole = status == 200 && first == 0 && last == fileSize - 1
        && m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() == fileSize;
    // A 200 will do only if the slice is the whole file and nothing of it is held yet: 0-699 of a
    // 700-byte file, with a Content-Length of 700. Once 300 bytes are held, the request starts at
    // 300 and only a matching 206 is taken.
    const bool partial = status == 206 && rangeAnswered(m_reply->rawHeader("Content-Range"), first, last);
    m_bodyTaken = whole || partial;
    if (!m_bodyTaken) {
        fail(status == 200 || status == 206
                 ? QStringLiteral("the answer is not the range %1-%2 asked for").arg(first).arg(last)
                 : answerText());
    }
}

// Drops the reply and starts the pause before the next attempt, or returns false when the attempts
// are used up. With refusedAttempts at 3, two refusals lead to a pause and the third gives up.
bool WebSeedPieceFetch::pauseAfterRefusal()
{
    // Read before dropReply, which clears m_reply.
    const QByteArray retryAfter = m_reply ? m_reply->rawHeader("Retry-After") : QByteArray();
    dropReply();
    m_rateTimer.stop();
    if (++m_refusals >= m_limits.refusedAttempts)
        return false;
    // Doubles with each refusal: a first pause of 1000 ms is followed by 2000 and 4000.
    qint64 pauseMs = qint64(m_limits.firstPauseMs) << (m_refusals - 1);
    bool seconds = false;
    const qint64 asked = retryAfter.trimmed().toLongLong(&seconds);
    // A Retry-After given in seconds replaces the doubled pause; one given as a date does not
    // parse as a number and leaves it. The cap comes before the multiplication so that a huge
    // value cannot overflow: 120 with a longest pause of 60000 ms gives 60 * 1000.
    if (seconds && asked >= 0)
        pauseMs = std::min<qint64>(asked, m_limits.longestPauseMs / 1000) * 1000;
    m_pauseTimer.start(int(std::min<qint64>(pauseMs, m_limits.longestPauseMs)));
    return true;
}

void WebSeedPieceFetch::onReadyRead()
{
    readBody();
}

// Takes what has arrived, as far as the quota allows. It is called on new data, on each quota tick
// and when the reply finishes.
void WebSeedPieceFetch::readBody()
{
    // Only the body of the range asked for: a redirection's or an error's is not the file's.
    if (!m_reply || m_ended || !m_bodyTaken)
        return;
    const qint64 expected = m_slices[m_slice].size;
    qint64 readable = m_reply->bytesAvailable();
    if (m_bytesPerSecond > 0)
        readable = std::min(readable, m_quota);
    if (readable > 0) {
        const QByteArray bytes = m_reply->read(readable);
        m_quota -= bytes.size();
        m_windowBytes += bytes.size();
        m_receivedBytes += bytes.size();
        // Checked before appending, so m_sliceBytes never outgrows its slice.
        if (m_sliceBytes.size() + bytes.size() > expected) {
            fail(QStringLiteral("more bytes than the %1 asked for").arg(expected));
            return;
        }
        m_sliceBytes.append(bytes);
    }
    // Under a rate limit a finished reply may still hold bytes; later ticks drain it, and the
    // slice ends only once the buffer is empty.
    if (m_reply->isFinished() && m_reply->bytesAvailable() == 0)
        endSlice();
}

void WebSeedPieceFetch::onFinished()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!m_reply || m_ended)
        return;
    const QNetworkReply::NetworkError error = m_reply->error();
    if (error == QNetworkReply::NoError && m_bodyTaken) {
        readBody();
        return;
    }
    if (error == QNetworkReply::NoError) {
        // A redirection that was not followed (no target, 304).
        fail(answerText());
        return;
    }
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No answer, or a body cut short: asked again from the first byte missing.
    if (isTransient(error) && (status == 0 || m_bodyTaken)) {
        if (m_bodyTaken) {
            // The quota is passed over here because the reply is about to be dropped, and its
            // buffered bytes would have to be asked for again. With 600 of 1000 bytes held and 300
            // buffered, the next request starts 900 bytes into the slice.
            const QByteArray rest = m_reply->readAll().left(int(m_slices[m_slice].size - m_sliceBytes.size()));
            m_receivedBytes += rest.size();
            m_sliceBytes.append(rest);
        }
        // All of it came before the connection ended.
        if (m_sliceBytes.size() == m_slices[m_slice].size) {
            endSlice();
            return;
        }
        askAgainOrFail(m_reply->errorString());
        return;
    }
    fail(status > 0 ? answerText() : m_reply->errorString());
}

// Needs a live m_reply, so it has to be called before dropReply.
QString WebSeedPieceFetch::answerText() const
{
    return QStringLiteral("%1 %2").arg(m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
        .arg(m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

// The caller builds the reason before the call, as the reply it comes from is dropped in here.
// m_reply is null afterwards, so callers return at once.
void WebSeedPieceFetch::askAgainOrFail(const QString &reason)
{
    if (pauseAfterRefusal())
        LOG_DEBUG("Web seed on piece %1: %2; asked again in %3 ms", static_cast<int>(m_piece), reason,
                  m_pauseTimer.interval());
    else
        fail(QStringLiteral("%1, %2 times").arg(reason).arg(m_refusals));
}

void WebSeedPieceFetch::endSlice()
{
    const qint64 expected = m_slices[m_slice].size;
    if (m_sliceBytes.size() != expected) {
        // Cut short: the rest is asked again, as after a refusal.
        askAgainOrFail(QStringLiteral("the answer ended after %1 of %2 bytes").arg(m_sliceBytes.size()).arg(expected));
        return;
    }
    dropReply();
    m_rateTimer.stop();
    m_pieceBytes.append(m_sliceBytes);
    m_sliceBytes.clear();
    // Both counts are per slice; bytes gained by a partial answer do not reset them.
    m_refusals = 0;
    m_redirects = 0;
    ++m_slice;
    askSlice();
}

void WebSeedPieceFetch::checkRate()
{
    // The fetch's own limit must not make the server look slow, so at most half of it is demanded.
    // With a floor of 20000 and a limit of 10000 bytes a second, lowest is 5000, or 50000 bytes in
    // a 10000 ms window.
    const qint64 lowest = m_bytesPerSecond > 0 ? std::min(m_limits.lowestBytesPerSecond, m_bytesPerSecond / 2)
                                               : m_limits.lowestBytesPerSecond;
    if (m_windowBytes < lowest * m_limits.rateWindowMs / 1000) {
        fail(QStringLiteral("%1 bytes in %2 ms, slower than %3 bytes a second")
                 .arg(m_windowBytes)
                 .arg(m_limits.rateWindowMs)
                 .arg(lowest));
        return;
    }
    m_windowBytes = 0;
}

void WebSeedPieceFetch::fail(const QString &reason)
{
    if (m_ended)
        return;
    // Set before the signal goes out, so that whatever still arrives finds the fetch ended.
    m_ended = true;
    dropReply();
    m_pauseTimer.stop();
    m_rateTimer.stop();
    m_quotaTimer.stop();
    emit failed(reason);
}

void WebSeedPieceFetch::dropReply()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    // abort makes the reply emit finished; disconnected first, it cannot reach onFinished for a
    // request already given up.
    reply->disconnect(this);
    // Not from inside the reply's own signal, which may still report an error.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    reply->deleteLater();
}
