#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace Platform {

namespace {

FileIdentity identityOf(const struct stat &info)
{
    FileIdentity identity;
    identity.exists = true;
    identity.regular = S_ISREG(info.st_mode);
    identity.device = static_cast<unsigned long long>(info.st_dev);
    identity.inode = static_cast<unsigned long long>(info.st_ino);
    identity.size = static_cast<long long>(info.st_size);
    identity.names = static_cast<unsigned long long>(info.st_nlink);
    return identity;
}

} // namespace

FileIdentity fileIdentity(const std::string &path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? identityOf(info) : FileIdentity();
}

FileIdentity openFileIdentity(std::FILE *file)
{
    return openIdentity(::fileno(file));
}

FileIdentity openIdentity(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? identityOf(info) : FileIdentity();
}

FileIdentity identityAt(int folder, const std::string &name)
{
    struct stat info;
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? identityOf(info) : FileIdentity();
}

} // namespace Platform
