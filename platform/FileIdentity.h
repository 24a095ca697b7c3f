#pragma once

#include <cstdio>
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
    unsigned long long names = 0; // hard links: 1 for a file of one name

    bool sameFile(const FileIdentity &other) const
    {
        return exists && other.exists && device == other.device && inode == other.inode;
    }
};

// `exists` false when nothing bears the name (or it cannot be examined).
FileIdentity fileIdentity(const std::string &path);
// The same of an open file, whatever its name is now.
FileIdentity openFileIdentity(std::FILE *file);
// The same of an open descriptor.
FileIdentity openIdentity(int fd);
// What bears `name` in the open folder, a link not followed.
FileIdentity identityAt(int folder, const std::string &name);

} // namespace Platform
