/*
 * Queries free space and allocated blocks by path, and sorts errno values; a failed query shows as
 * zero bytes.
 */
#include "platform/DiskSpace.h"

#include <QFile>

#include <algorithm>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace Platform {

DiskSpace userDiskSpace(const QString &path)
{
    struct statvfs figures {};
    if (::statvfs(QFile::encodeName(path).constData(), &figures) != 0)
        return {0, errno};
    // Free blocks are counted in f_frsize units: 1000 blocks of 4096 give 4096000 bytes. Both
    // factors are widened first so the product is 64-bit.
    return {quint64(figures.f_bavail) * quint64(figures.f_frsize), 0};
}

quint64 fileDiskUsage(const QString &path)
{
    struct stat figures {};
    if (::stat(QFile::encodeName(path).constData(), &figures) != 0)
        return 0;
    // st_blocks counts units of 512 bytes whatever the block size.
    return quint64(figures.st_blocks) * 512;
}

bool isNoRoomError(int error)
{
    return std::find(noRoomErrors.begin(), noRoomErrors.end(), error) != noRoomErrors.end();
}

} // namespace Platform
