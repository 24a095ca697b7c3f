#pragma once

#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// The process-wide sender of download statistics: the start, a resumption, a
// stop and the end of a download, each one GET to the statistics server whose
// answer is never read. Reports go out one after another in the order of the
// calls.
class Tracker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Tracker)

public:
    // The server the reports connect to, and the site name they carry in
    // their "Host" header: two names of the same service.
    static const QString statisticsConnectionHost;
    static const QByteArray statisticsSiteHost;
    static constexpr quint16 statisticsPort = 80;
    // The longest path and query a report may have; a longer one is not sent.
    static constexpr int maxTrackPathLength = 1023;
    // A report that gets no answer in this time ends, so that it cannot hold
    // back the reports behind it for ever.
    static constexpr int requestTimeoutMs = 30000;

    static Tracker *instance();

    // The product reaches the one instance through instance(); tests build
    // senders of their own that connect to a loopback server.
    Tracker(const QString &connectionHost, quint16 port, QObject *parent = nullptr);
    ~Tracker() override;

    void init();
    double getSecondsSinceInit() const;

    // name and locale are sent byte for byte as the caller encoded them.
    void downloadStarted(const QByteArray &name, const QByteArray &locale, quint64 totalSize);
    void downloadResumed(const QByteArray &name, const QByteArray &locale, quint64 currentSize,
                         quint64 totalSize);
    void downloadStopped(const QByteArray &name, const QByteArray &locale, quint64 currentSize,
                         quint64 totalSize);
    void downloadFinished(const QByteArray &name, const QByteArray &locale, quint64 size);

private:
    void track(const char *script, quint64 currentSize, quint64 totalSize, const QByteArray &name,
               const QByteArray &locale);
    void sendNext();

    Logging::ObjectContext m_logContext;
    QNetworkAccessManager *statisticsHttp;
    QString m_connectionHost;
    quint16 m_port;
    QQueue<QNetworkRequest> m_pending;
    QPointer<QNetworkReply> m_inFlight;
    quint32 startTicks = 0;
};

// The seconds from one reading of the tick counter to a later one: the
// difference is taken in 32 bits and read as signed, so a wrap of the counter
// in between does not matter.
double secondsBetweenTicks(quint32 from, quint32 to);

// The bytes of a request target as they go on the wire: every byte that may
// not stand in a URI query (controls, blanks, non-ASCII, "#", a "%" that does
// not start an escape, and the other characters URIs exclude) is
// percent-encoded; everything else, "&", "=" and existing escapes among it,
// stays as it is.
QByteArray requestTargetBytes(const QByteArray &raw);
