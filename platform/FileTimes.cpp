#include "platform/FileTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace Platform {

namespace {

constexpr qint64 kUnitsPerSecond = 10000000;
// Windows file time of 1970-01-01 00:00 UTC.
constexpr qint64 kUnixEpoch = 116444736000000000;

timespec toTimespec(quint64 fileTime)
{
    timespec result{};
    if (fileTime == 0) {
        result.tv_nsec = UTIME_OMIT;
        return result;
    }
    // Times before 1970 give negative seconds with a positive remainder.
    const qint64 sinceEpoch = qint64(fileTime) - kUnixEpoch;
    qint64 seconds = sinceEpoch / kUnitsPerSecond;
    qint64 units = sinceEpoch % kUnitsPerSecond;
    if (units < 0) {
        units += kUnitsPerSecond;
        --seconds;
    }
    result.tv_sec = time_t(seconds);
    result.tv_nsec = long(units * 100);
    return result;
}

} // namespace

bool setFileTimes(int fd, quint64 accessTime, quint64 writeTime)
{
    const timespec times[2] = {toTimespec(accessTime), toTimespec(writeTime)};
    // utimensat on the descriptor itself.
    return ::futimens(fd, times) == 0;
}

} // namespace Platform
