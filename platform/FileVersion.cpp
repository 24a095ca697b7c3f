/*
 * Takes a snapshot of a file through stat, links followed, and compares snapshots field by field
 * down to the nanosecond, so two failed reads, which keep the defaults, compare equal.
 */
#include "platform/FileVersion.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace Platform {

namespace {

constexpr long kNanosecondsPerMillisecond = 1000000;
constexpr long kNanosecondsPerSecond = 1000000000;

qint64 milliseconds(const timespec &time)
{
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / kNanosecondsPerMillisecond;
}

timespec later(timespec time, long nanoseconds)
{
    time.tv_nsec += nanoseconds;
    if (time.tv_nsec >= kNanosecondsPerSecond) {
        time.tv_sec += 1;
        time.tv_nsec -= kNanosecondsPerSecond;
    }
    return time;
}

bool operator==(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

FileVersion FileVersion::of(const QString &path)
{
    FileVersion version;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return version;
    version.exists = true;
    version.device = info.st_dev;
    version.inode = info.st_ino;
    version.size = info.st_size;
    version.modified = info.st_mtim;
    version.changed = info.st_ctim;
    return version;
}

bool FileVersion::operator==(const FileVersion &other) const
{
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size
           && modified == other.modified && changed == other.changed;
}

void FileVersion::moveModificationPast(const QString &path, const FileVersion &earlier) const
{
    timespec moved = later(modified, kNanosecondsPerMillisecond);
    // One millisecond on can land on the very millisecond of `earlier` when this version is the
    // older one. From 10.9995 s the first step carries to 11.0005 s; if `earlier` lies in
    // millisecond 11000 too, a second step gives 11.0015 s, millisecond 11001.
    if (milliseconds(moved) == milliseconds(earlier.modified))
        moved = later(moved, kNanosecondsPerMillisecond);
    // UTIME_OMIT leaves the access time as it is.
    const timespec times[2] = {{0, UTIME_OMIT}, moved};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

} // namespace Platform
