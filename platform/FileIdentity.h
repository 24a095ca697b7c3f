#pragma once

#include <string>

namespace Platform {

// What a name stands for on disk, links not followed: which file it is
// (device and inode), whether it is a regular file and how long it is. A
// file removed and made again, or replaced by another, has another identity;
// one cut short has a smaller size.
struct FileIdentity final
{
    bool exists = false;
    bool regular = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;

    bool sameFile(const FileIdentity &other) const
    {
        return exists && other.exists && device == other.device && inode == other.inode;
    }
};

// `exists` false when nothing bears the name (or it cannot be examined).
FileIdentity fileIdentity(const std::string &path);
// What an open descriptor stands for; `exists` false when it cannot be told.
FileIdentity openIdentity(int fd);

} // namespace Platform
