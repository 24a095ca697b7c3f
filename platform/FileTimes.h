#pragma once

#include <QtGlobal>

namespace Platform {

// Sets the last access and write times of the file open on `fd`. Times are Windows
// file times (UTC, 100-ns units since 1601-01-01); 0 leaves that time as it
// is. Linux keeps no creation time, so there is none to set.
bool setFileTimes(int fd, quint64 accessTime, quint64 writeTime);

} // namespace Platform
