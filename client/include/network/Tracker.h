#pragma once

#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QTimer>

#include <chrono>

class QTcpSocket;

// The process-wide sender of download statistics: the start, a resumption, a
// stop and the end of a download, each one GET to the statistics server whose
// answer is never read. Reports go out one after another in the order of the
// calls. Each is written on a connection of its own as the request line and
// "Host", nothing else: the target's bytes stay as the caller made them, and
// no cookie or other header goes with it.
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
    // A report that has not got its answer this long after it was sent ends,
    // so that it cannot hold back the reports behind it for ever.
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

    // For tests only: the product keeps requestTimeoutMs.
    void setRequestTimeout(std::chrono::milliseconds timeout);

private:
    void track(const char *script, quint64 currentSize, quint64 totalSize, const QByteArray &name,
               const QByteArray &locale);
    void sendNext();
    void readAnswer();
    void endRequest();
    void onDeadline();

    Logging::ObjectContext m_logContext;
    QString m_connectionHost;
    quint16 m_port;
    // The request targets waiting for their turn.
    QQueue<QByteArray> m_pending;
    QTcpSocket *m_inFlight = nullptr;
    QByteArray m_answerHead;
    QTimer m_deadline;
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
