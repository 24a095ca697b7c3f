#pragma once

#include "platform/FileIdentity.h"

#include <string>

namespace Platform {

// Opens the file at `relative` ("/" separating) below the folder `root` for
// reading and writing, for a writer that fills it a piece at a time: no
// step below `root` is followed through a symbolic link, and only a regular
// file is opened (nothing waits on a FIFO or a device).
// Refused, with errno: a link (ELOOP), a folder (EISDIR), anything else but
// a regular file (EINVAL), and a file that bears other names too (EMLINK),
// for the bytes would land in a file the writer did not make. `create`
// makes missing folders and the file; otherwise a missing one is ENOENT.
// Answers a blocking descriptor (close-on-exec) and what it opened, or -1.
// With `folder`, the folder the file lies in is kept open too and handed
// over (close-on-exec, the caller's to close): whether the name still
// stands for the file is then one look (identityAt), without the walk.
int openFileBelow(const std::string &root, const std::string &relative, bool create, FileIdentity *opened,
                  int *folder = nullptr);

// Writes exactly `length` bytes at `position` without moving the offset,
// writing again after a short write or an interruption; false with errno
// when the system refuses.
bool writeAt(int fd, long long position, const char *data, long long length);

} // namespace Platform
