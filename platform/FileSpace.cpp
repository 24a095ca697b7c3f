#include "platform/FileSpace.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>

namespace Platform {

bool reserveFileSpace(QFile &file, qint64 bytes)
{
    if (!file.isOpen() || bytes < 0 || !file.flush())
        return false;
    if (bytes == 0)
        return file.resize(0);
    const int fd = file.handle();
    int result;
    do {
        result = ::fallocate(fd, 0, 0, bytes);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    // A file system without fallocate gets the C library's emulation, which
    // writes into every block instead.
    if (errno == EOPNOTSUPP)
        return ::posix_fallocate(fd, 0, bytes) == 0;
    return false;
}

} // namespace Platform
