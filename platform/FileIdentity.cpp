/*
 * Describes what a name or an open descriptor stands for, through one statx call shared by the
 * public functions. They differ in the folder, name and flags they pass; a failed call yields a
 * default FileIdentity. Symbolic links are described themselves, not followed.
 */
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Platform {

namespace {

FileTime timeOf(const struct statx_timestamp &stamp)
{
    return FileTime{static_cast<long long>(stamp.tv_sec), static_cast<long>(stamp.tv_nsec)};
}

FileIdentity statxIdentity(int folder, const char *name, int flags)
{
    struct statx info;
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return FileIdentity();
    FileIdentity identity;
    identity.exists = true;
    identity.regular = S_ISREG(info.stx_mode);
    identity.device = static_cast<unsigned long long>(makedev(info.stx_dev_major, info.stx_dev_minor));
    identity.inode = static_cast<unsigned long long>(info.stx_ino);
    identity.size = static_cast<long long>(info.stx_size);
    identity.names = static_cast<unsigned long long>(info.stx_nlink);
    // A file system may record no birth time; the mask tells, and birth then keeps its default.
    if ((info.stx_mask & STATX_BTIME) != 0)
        identity.birth = timeOf(info.stx_btime);
    identity.change = timeOf(info.stx_ctime);
    return identity;
}

} // namespace

FileIdentity fileIdentity(const std::string &path)
{
    return statxIdentity(AT_FDCWD, path.c_str(), 0);
}

FileIdentity openFileIdentity(std::FILE *file)
{
    return openIdentity(::fileno(file));
}

FileIdentity openIdentity(int fd)
{
    // An empty name with AT_EMPTY_PATH describes the descriptor itself. Negative numbers stop
    // here, since AT_FDCWD is negative too and would describe the working folder.
    return fd < 0 ? FileIdentity() : statxIdentity(fd, "", AT_EMPTY_PATH);
}

FileIdentity identityAt(int folder, const std::string &name)
{
    return statxIdentity(folder, name.c_str(), 0);
}

} // namespace Platform
