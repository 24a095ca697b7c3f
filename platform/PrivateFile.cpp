#include "platform/PrivateFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Platform {

bool makeFilePrivate(const std::string &path)
{
    // Not waiting on a FIFO in place of the file.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    struct stat info {};
    bool done = ::fstat(file, &info) == 0;
    if (done && !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        done = false;
    } else if (done && info.st_uid != ::geteuid()) {
        errno = EPERM;
        done = false;
    }
    // A mode change rewrites the access ACL's mask, not its entries: they go first.
    if (done && ::fremovexattr(file, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        done = false;
    if (done)
        done = ::fchmod(file, 0600) == 0;
    const int error = errno;
    ::close(file);
    errno = error;
    return done;
}

} // namespace Platform
