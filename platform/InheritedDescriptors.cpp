/*
 * Marks descriptors from 3 up close-on-exec, with one close_range call where the kernel accepts
 * it, otherwise one by one up to a limit read beforehand.
 */
#include "platform/InheritedDescriptors.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

InheritedDescriptors::InheritedDescriptors()
{
    rlimit limit {};
    // An unlimited or unreadable limit becomes 65536, so the loop stays finite.
    m_limit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? int(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                  : 1 << 16;
}

void InheritedDescriptors::limitToStandardThree() const
{
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (int fd = 3; fd < m_limit; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

} // namespace Platform
