/*
 * Lookups over the received target and header list; nothing is cached or decoded, so "/a%20b?x=1"
 * has the path "/a%20b".
 */
#include "support/http/HttpFixtureRequest.h"

namespace TestSupport {

QString HttpFixtureRequest::path() const
{
    const int query = target.indexOf('?');
    return QString::fromLatin1(query < 0 ? target : target.left(query));
}

QByteArray HttpFixtureRequest::header(const QByteArray &name) const
{
    const QList<QByteArray> values = headerValues(name);
    return values.isEmpty() ? QByteArray() : values.first();
}

bool HttpFixtureRequest::hasHeader(const QByteArray &name) const
{
    // Asks the list rather than the value, so a header sent with an empty value still counts as
    // present.
    return !headerValues(name).isEmpty();
}

QList<QByteArray> HttpFixtureRequest::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(field.second);
    }
    return values;
}

} // namespace TestSupport
