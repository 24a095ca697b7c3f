/*
 * Reads a value such as "bytes 0-99/200" into first, total and a valid flag. The last position
 * serves only the check. first and total may be filled while valid is false, so callers have to
 * test valid before using them.
 */
#include "platform/ContentRange.h"

namespace Platform {

namespace {

// A number of bytes, -1 when not a number.
qint64 byteCount(const QByteArray &text)
{
    bool ok = false;
    const qint64 count = text.trimmed().toLongLong(&ok);
    return ok && count >= 0 ? count : -1;
}

} // namespace

ContentRange ContentRange::parse(const QByteArray &value)
{
    ContentRange range;
    const QByteArray text = value.trimmed();
    static const QByteArray unit("bytes ");
    const int dash = text.indexOf('-');
    const int slash = text.indexOf('/');
    // A missing slash gives -1, which is below any dash found, so slash < dash catches it too.
    if (!text.startsWith(unit) || dash < 0 || slash < dash)
        return range;
    range.first = byteCount(text.mid(unit.size(), dash - unit.size()));
    const qint64 last = byteCount(text.mid(dash + 1, slash - dash - 1));
    const QByteArray total = text.mid(slash + 1).trimmed();
    range.total = total == "*" ? -1 : byteCount(total);
    range.valid = range.first >= 0 && last >= range.first && (total == "*" || range.total > last);
    return range;
}

} // namespace Platform
