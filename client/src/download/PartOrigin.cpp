#include "download/PartOrigin.h"

#include "platform/FileAttribute.h"
#include "platform/RangeValidator.h"

namespace {

// "<total> <validator>"
constexpr const char *attributeName = "user.velmorine.origin";
constexpr int maxBytes = 20 + 1 + Platform::RangeValidator::maxBytes;

} // namespace

PartOrigin PartOrigin::read(int fd)
{
    const QByteArray value = Platform::FileAttribute::read(fd, attributeName, maxBytes);
    const int space = value.indexOf(' ');
    bool ok = false;
    const qint64 total = value.left(space).toLongLong(&ok);
    const QByteArray validator = value.mid(space + 1);
    // A value written by another hand goes out only if it passes the checks
    // of a validator taken from an answer.
    if (space <= 0 || !ok || total < 0 || !Platform::RangeValidator::isChosenForm(validator))
        return PartOrigin();
    return PartOrigin{total, validator};
}

void PartOrigin::forget(int fd)
{
    Platform::FileAttribute::remove(fd, attributeName);
}

bool PartOrigin::keep(int fd) const
{
    if (total <= 0 && validator.isEmpty()) {
        forget(fd);
        return true;
    }
    if (Platform::FileAttribute::write(fd, attributeName, QByteArray::number(total) + ' ' + validator))
        return true;
    // No origin at all is better than an older file's.
    forget(fd);
    return false;
}
