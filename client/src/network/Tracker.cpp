/*
 * Reports the start, resumption, stop and end of downloads to a statistics server, as HTTP GET
 * requests written straight to a TCP socket. Each report becomes a query path in track, which
 * escapes and queues it; sendNext then opens one socket at a time. An answer, a disconnection, a
 * socket error or the deadline all lead to endRequest, which drops the socket and sends the next
 * report. A report that fails is not repeated, and the answer's status is not looked at. Apart
 * from this, init stores the tick count from which getSecondsSinceInit measures.
 */
#include "network/Tracker.h"

#include "platform/TickCount.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QAtomicPointer>
#include <QTcpSocket>

const QString Tracker::statisticsConnectionHost = QStringLiteral("tracker.velmorworks.com");
const QByteArray Tracker::statisticsSiteHost = QByteArrayLiteral("stats.velmorworks.com");

namespace {

QAtomicPointer<Tracker> trackerInstance;

// The answer's status line and headers are read only to learn that it came;
// a server that sends more without ending them has answered all the same.
constexpr int maxAnswerHead = 64 * 1024;

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What RFC 3986 admits in a query besides escapes: unreserved characters,
// sub-delimiters, ":", "@", "/" and "?".
bool standsInQuery(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The 19 is the literal's length and must change with it, because fromRawData wraps the
    // characters without looking for their end.
    return QByteArray::fromRawData("-._~!$&'()*+,;=:@/?", 19).contains(c);
}

} // namespace

double secondsBetweenTicks(quint32 from, quint32 to)
{
    // The unsigned difference survives one wrap of the 32-bit counter: from 0xFFFFFF00 to 0x100 is
    // 0x200, or 0.512 seconds. Spans must stay below 2^31 ms, about 24 days, to come out positive.
    return qint32(to - from) / 1000.0;
}

// Escapes already present are kept, so "%20" stays while the lone percent sign of "50%" becomes
// "%25". Spaces and line breaks are escaped too, so a file name cannot end the request line early.
QByteArray requestTargetBytes(const QByteArray &raw)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        const bool escape = c == '%' && i + 2 < raw.size() && isHexDigit(raw.at(i + 1))
            && isHexDigit(raw.at(i + 2));
        if (escape || standsInQuery(c)) {
            out.append(c);
            continue;
        }
        // Where char is signed, a byte above 0x7F would be negative and index outside the hex
        // table; as uchar, 0xE9 gives "%E9".
        const auto byte = uchar(c);
        out.append('%');
        out.append(hex[byte >> 4]);
        out.append(hex[byte & 0xF]);
    }
    return out;
}

Tracker *Tracker::instance()
{
    Tracker *current = trackerInstance.loadAcquire();
    if (current)
        return current;
    auto *created = new Tracker(statisticsConnectionHost, statisticsPort);
    // Threads racing through the first call may each build a Tracker, but only one exchange finds
    // null; the loser deletes its own and returns the winner's.
    if (trackerInstance.testAndSetOrdered(nullptr, created))
        return created;
    delete created;
    return trackerInstance.loadAcquire();
}

Tracker::Tracker(const QString &connectionHost, quint16 port, QObject *parent)
    : QObject(parent)
    , m_connectionHost(connectionHost)
    , m_port(port)
{
    setObjectName(QStringLiteral("Tracker"));
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(requestTimeoutMs);
    connect(&m_deadline, &QTimer::timeout, this, &Tracker::onDeadline);
}

Tracker::~Tracker() = default;

void Tracker::init()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Tracker init");
    startTicks = Platform::tickCount();
    LOG_TRACE("Done tracker init");
}

void Tracker::setRequestTimeout(std::chrono::milliseconds timeout)
{
    m_deadline.setInterval(timeout);
}

double Tracker::getSecondsSinceInit() const
{
    return secondsBetweenTicks(startTicks, Platform::tickCount());
}

void Tracker::downloadStarted(const QByteArray &name, const QByteArray &locale, quint64 totalSize)
{
    track("/start.php", 0, totalSize, name, locale);
}

void Tracker::downloadResumed(const QByteArray &name, const QByteArray &locale, quint64 currentSize,
                              quint64 totalSize)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("downloadResumed");
    track("/resume.php", currentSize, totalSize, name, locale);
}

void Tracker::downloadStopped(const QByteArray &name, const QByteArray &locale, quint64 currentSize,
                              quint64 totalSize)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("downloadStopped");
    track("/abort.php", currentSize, totalSize, name, locale);
}

void Tracker::downloadFinished(const QByteArray &name, const QByteArray &locale, quint64 size)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("downloadFinished");
    track("/end.php", size, size, name, locale);
}

void Tracker::track(const char *script, quint64 currentSize, quint64 totalSize, const QByteArray &name,
                    const QByteArray &locale)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QByteArray clientId = Settings::instance()->getClientID().toLocal8Bit();
    // A start report reads "/start.php?currentsize=0&totalsize=500&uuid=ID&filename=game_en", with
    // name and locale joined by an underscore.
    const QByteArray path = QByteArray(script) + "?currentsize=" + QByteArray::number(currentSize)
        + "&totalsize=" + QByteArray::number(totalSize) + "&uuid=" + clientId + "&filename=" + name + '_'
        + locale;
    LOG_TRACE("Track path %1", QString::fromLocal8Bit(path));
    // The server reads reports of a bounded length; a longer one is dropped
    // whole rather than cut somewhere in its file name.
    if (path.size() > maxTrackPathLength) {
        LOG_WARN("Track path of %1 characters is too long, not sent", path.size());
        return;
    }

    m_pending.enqueue(requestTargetBytes(path));
    sendNext();
}

// The statistics server sees the reports in the order they were made: each
// waits here until the one before it has its answer or has ended.
void Tracker::sendNext()
{
    if (m_inFlight || m_pending.isEmpty())
        return;
    // The blank line ends the request. The Host header names the statistics site, which differs
    // from the host the socket connects to.
    const QByteArray request =
        "GET " + m_pending.dequeue() + " HTTP/1.1\r\nHost: " + statisticsSiteHost + "\r\n\r\n";
    m_inFlight = new QTcpSocket(this);
    m_answerHead.clear();
    QTcpSocket *socket = m_inFlight;
    // Nothing can be written before the connection stands, so the lambda keeps its own copy of the
    // request until then.
    connect(socket, &QTcpSocket::connected, this, [socket, request] { socket->write(request); });
    connect(socket, &QTcpSocket::readyRead, this, &Tracker::readAnswer);
    connect(socket, &QTcpSocket::disconnected, this, &Tracker::endRequest);
    connect(socket, &QTcpSocket::errorOccurred, this, &Tracker::endRequest);
    // The time limit runs from the send, whatever the server trickles.
    m_deadline.start();
    socket->connectToHost(m_connectionHost, m_port);
}

void Tracker::readAnswer()
{
    if (!m_inFlight)
        return;
    m_answerHead += m_inFlight->readAll();
    // The search covers everything gathered so far, so a blank line split between two reads is
    // still found. Waiting for a disconnection instead could take until the deadline, since
    // HTTP/1.1 connections stay open by default.
    if (m_answerHead.contains("\r\n\r\n") || m_answerHead.contains("\n\n") || m_answerHead.size() > maxAnswerHead)
        endRequest();
}

void Tracker::onDeadline()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_WARN("No answer to the statistics report after %1 ms, ending it", qint64(m_deadline.interval()));
    endRequest();
}

void Tracker::endRequest()
{
    // One ending can raise several signals, such as an error and a disconnection; only the first
    // gets past this check.
    if (!m_inFlight)
        return;
    m_deadline.stop();
    QTcpSocket *socket = m_inFlight;
    m_inFlight = nullptr;
    m_answerHead.clear();
    // Cut before abort, which may itself emit disconnected; a late signal of this socket would
    // otherwise end the next report's request.
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // This may run inside one of the socket's own signals, so it must not be deleted on the spot.
    socket->deleteLater();
    sendNext();
}
