#include "network/Tracker.h"

#include "platform/TickCount.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QAtomicPointer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

const QString Tracker::statisticsConnectionHost = QStringLiteral("tracker.velmorworks.com");
const QByteArray Tracker::statisticsSiteHost = QByteArrayLiteral("stats.velmorworks.com");

namespace {

QAtomicPointer<Tracker> trackerInstance;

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
    return QByteArray::fromRawData("-._~!$&'()*+,;=:@/?", 19).contains(c);
}

} // namespace

double secondsBetweenTicks(quint32 from, quint32 to)
{
    return qint32(to - from) / 1000.0;
}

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
    if (trackerInstance.testAndSetOrdered(nullptr, created))
        return created;
    delete created;
    return trackerInstance.loadAcquire();
}

Tracker::Tracker(const QString &connectionHost, quint16 port, QObject *parent)
    : QObject(parent)
    , statisticsHttp(new QNetworkAccessManager(this))
    , m_connectionHost(connectionHost)
    , m_port(port)
{
    setObjectName(QStringLiteral("Tracker"));
}

Tracker::~Tracker() = default;

void Tracker::init()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Tracker init");
    startTicks = Platform::tickCount();
    LOG_TRACE("Done tracker init");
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

    QUrl server;
    server.setScheme(QStringLiteral("http"));
    server.setHost(m_connectionHost);
    server.setPort(m_port);
    const QUrl url = QUrl::fromEncoded(server.toEncoded() + requestTargetBytes(path), QUrl::StrictMode);
    QNetworkRequest request(url);
    request.setRawHeader("Host", statisticsSiteHost);
    request.setTransferTimeout(requestTimeoutMs);
    m_pending.enqueue(request);
    sendNext();
}

// The statistics server sees the reports in the order they were made: the
// access manager would run several at once, so they wait here for their turn.
void Tracker::sendNext()
{
    if (m_inFlight || m_pending.isEmpty())
        return;
    QNetworkReply *reply = statisticsHttp->get(m_pending.dequeue());
    m_inFlight = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (m_inFlight == reply)
            m_inFlight = nullptr;
        sendNext();
    });
}
