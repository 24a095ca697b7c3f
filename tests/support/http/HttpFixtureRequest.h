#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace TestSupport {

// One request as the loopback HTTP fixture received it, headers in the order
// and spelling the client sent them.
struct HttpFixtureRequest
{
    QByteArray method;
    QByteArray target; // the raw request target: path and query as sent
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool secure = false;
    // When its last byte came, in milliseconds of the monotonic clock
    // (QDeadlineTimer::current().deadline()): a request sent behind another
    // came with it, however long that one's answer took.
    qint64 receivedAtMs = 0;

    // The target without its query, as the routes match it.
    QString path() const;
    // The first value of a header, looked up without regard to case; null when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // Every value of a header that may repeat (Cookie, for instance).
    QList<QByteArray> headerValues(const QByteArray &name) const;
};

} // namespace TestSupport
