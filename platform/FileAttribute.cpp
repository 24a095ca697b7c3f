/*
 * Reads, writes and removes extended attributes through an open descriptor, so a rename meanwhile
 * cannot redirect the call to another file.
 */
#include "platform/FileAttribute.h"

#include <cerrno>
#include <sys/xattr.h>

namespace Platform {

QByteArray FileAttribute::read(int fd, const char *name, int maxBytes)
{
    QByteArray value(maxBytes, Qt::Uninitialized);
    // A longer value fails with ERANGE.
    const ssize_t length = ::fgetxattr(fd, name, value.data(), size_t(value.size()));
    // The caller cannot tell a failure from an attribute stored with an empty value.
    if (length < 0)
        return QByteArray();
    value.truncate(int(length));
    return value;
}

bool FileAttribute::write(int fd, const char *name, const QByteArray &value)
{
    return ::fsetxattr(fd, name, value.constData(), size_t(value.size()), 0) == 0;
}

bool FileAttribute::remove(int fd, const char *name)
{
    // errno is looked at only after a failed call.
    return ::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP;
}

} // namespace Platform
