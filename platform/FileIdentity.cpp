#include "platform/FileIdentity.h"

#include <sys/stat.h>

namespace Platform {

FileIdentity fileIdentity(const std::string &path)
{
    FileIdentity identity;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return identity;
    identity.exists = true;
    identity.regular = S_ISREG(info.st_mode);
    identity.device = static_cast<unsigned long long>(info.st_dev);
    identity.inode = static_cast<unsigned long long>(info.st_ino);
    identity.size = static_cast<long long>(info.st_size);
    return identity;
}

} // namespace Platform
