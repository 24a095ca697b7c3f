#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <cerrno>

namespace Platform {

// The free bytes of the path's file system that the calling user may fill
// (quotas and reserved blocks respected), and the system's error number;
// 0 bytes with the error when the query fails (a missing path, for one).
struct DiskSpace final
{
    quint64 availableBytes = 0;
    int error = 0;
};

DiskSpace userDiskSpace(const QString &path);

// The bytes of disk blocks a file holds (a file with holes holds fewer than
// its size), links followed; 0 when nothing is there.
quint64 fileDiskUsage(const QString &path);

// The system's reasons for a write refused for want of room: the disk full,
// the user's quota used up, the file at the largest size allowed. The bytes
// written before such a write stay whole.
inline constexpr std::array<int, 3> noRoomErrors{ENOSPC, EDQUOT, EFBIG};

bool isNoRoomError(int error);

} // namespace Platform
