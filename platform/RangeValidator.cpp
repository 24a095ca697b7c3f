#include "platform/RangeValidator.h"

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

} // namespace

QByteArray RangeValidator::choose(const QByteArray &etag, const QByteArray &lastModified)
{
    const QByteArray tag = etag.trimmed();
    if (!tag.startsWith("W/") && fitsHeader(tag))
        return tag;
    const QByteArray date = lastModified.trimmed();
    return fitsHeader(date) ? date : QByteArray();
}

} // namespace Platform
