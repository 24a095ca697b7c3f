#pragma once

#include <cstdio>
#include <string>

namespace Platform {

// A moment as a file system keeps it; both zero when it keeps none.
struct FileTime final
{
    long long seconds = 0;
    long nanoseconds = 0;

    bool known() const { return seconds != 0 || nanoseconds != 0; }
    bool operator==(const FileTime &other) const
    {
        return seconds == other.seconds && nanoseconds == other.nanoseconds;
    }
    bool operator!=(const FileTime &other) const { return !(*this == other); }
};

// What a name stands for on disk, links not followed: which file it is
// (device, inode and birth), whether it is a regular file and how long it
// is. A file removed and made again, or replaced by another, has another
// identity (ext4 hands a freed inode number to the next file made, never
// its birth time); one cut short has a smaller size.
struct FileIdentity final
{
    bool exists = false;
    bool regular = false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    unsigned long long names = 0; // hard links: 1 for a file of one name
    // When the file was made, where its file system keeps that.
    FileTime birth;
    // The last change of its content or attributes.
    FileTime change;

    // A birth time known on both sides must match too.
    bool sameFile(const FileIdentity &other) const
    {
        return exists && other.exists && device == other.device && inode == other.inode
               && (!birth.known() || !other.birth.known() || birth == other.birth);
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
