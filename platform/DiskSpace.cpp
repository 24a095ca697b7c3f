#include "platform/DiskSpace.h"

#include <QFile>

#include <sys/statvfs.h>

#include <cerrno>

namespace Platform {

DiskSpace userDiskSpace(const QString &path)
{
    struct statvfs figures {};
    if (::statvfs(QFile::encodeName(path).constData(), &figures) != 0)
        return {0, errno};
    return {quint64(figures.f_bavail) * quint64(figures.f_frsize), 0};
}

} // namespace Platform
