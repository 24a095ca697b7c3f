#include "platform/RangeValidator.h"

#include <QDateTime>
#include <QString>

namespace Platform {

namespace {

bool fitsHeader(const QByteArray &value)
{
    if (value.isEmpty() || value.size() > RangeValidator::maxBytes)
        return false;
    for (const char byte : value) {
        const auto code = static_cast<unsigned char>(byte);
        if ((code < 0x20 && code != '\t') || code == 0x7f)
            return false;
    }
    return true;
}

QDateTime httpDate(const QByteArray &text)
{
    return QDateTime::fromString(QString::fromLatin1(text.trimmed()), Qt::RFC2822Date);
}

// A date changed within the second of the answer may change again within
// it: it tells two versions apart only when the answer came a second later.
// Where either date cannot be read, the server's word is taken.
bool stampedByTheAnswer(const QByteArray &lastModified, const QByteArray &date)
{
    const QDateTime modified = httpDate(lastModified);
    const QDateTime answered = httpDate(date);
    return modified.isValid() && answered.isValid() && answered.toSecsSinceEpoch() - modified.toSecsSinceEpoch() < 1;
}

} // namespace

QByteArray RangeValidator::choose(const QByteArray &etag, const QByteArray &lastModified, const QByteArray &date)
{
    const QByteArray tag = etag.trimmed();
    if (!tag.startsWith("W/") && fitsHeader(tag))
        return tag;
    const QByteArray modified = lastModified.trimmed();
    return fitsHeader(modified) && !stampedByTheAnswer(modified, date) ? modified : QByteArray();
}

bool RangeValidator::answerNames(const QByteArray &sent, const QByteArray &etag, const QByteArray &lastModified)
{
    return sent == etag.trimmed() || sent == lastModified.trimmed() || choose(etag, lastModified).isEmpty();
}

} // namespace Platform
