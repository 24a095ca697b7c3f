#include "platform/FileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {

int openRegularDescriptor(const std::string &path, FileOpening opening, int *error)
{
    int flags = O_NONBLOCK | O_CLOEXEC;
    switch (opening) {
    case FileOpening::Read:
        flags |= O_RDONLY;
        break;
    case FileOpening::ReadUnlinked:
        flags |= O_RDONLY | O_NOFOLLOW;
        break;
    case FileOpening::Replace:
        // Emptied only once known to be a regular file: O_TRUNC on a device
        // is not for us to ask. A write never goes through a link to a file
        // the writer did not mean.
        flags |= O_WRONLY | O_CREAT | O_NOFOLLOW;
        break;
    case FileOpening::Append:
        flags |= O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW;
        break;
    }
    int fd = ::open(path.c_str(), flags, 0666);
    int failure = fd < 0 ? errno : 0;
    struct stat info;
    if (fd >= 0 && ::fstat(fd, &info) != 0)
        failure = errno;
    else if (fd >= 0 && !S_ISREG(info.st_mode))
        failure = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    // A file with other names (hard links) belongs to them too: the writer
    // gets a new, empty file of its own at this name instead.
    // Only the file checked is unlinked, not whatever took its name since.
    if (failure == 0 && (flags & O_CREAT) != 0 && info.st_nlink > 1) {
        struct stat atName;
        const bool looked = ::lstat(path.c_str(), &atName) == 0;
        const int lookFailure = errno;
        const bool same = looked && atName.st_dev == info.st_dev && atName.st_ino == info.st_ino;
        ::close(fd);
        errno = looked ? EEXIST : lookFailure;
        fd = same && ::unlink(path.c_str()) == 0 ? ::open(path.c_str(), flags | O_EXCL, 0666) : -1;
        failure = fd < 0 ? errno : ::fstat(fd, &info) != 0 ? errno : 0;
    }
    // Reads and writes of a regular file wait for the disk as they should.
    if (failure == 0 && ::fcntl(fd, F_SETFL, flags & O_APPEND) != 0)
        failure = errno;
    // A file that holds nothing is not truncated: ext4 takes a truncate to
    // zero for a rewrite and writes the whole new content out at the close,
    // which held a fresh 1 GiB download for a second.
    if (failure == 0 && opening == FileOpening::Replace && info.st_size > 0 && ::ftruncate(fd, 0) != 0)
        failure = errno;
    if (failure != 0 && fd >= 0)
        ::close(fd);
    if (error)
        *error = failure;
    return failure == 0 ? fd : -1;
}

std::FILE *openRegularFile(const std::string &path, FileOpening opening, int *error)
{
    int failure = 0;
    const int fd = openRegularDescriptor(path, opening, &failure);
    const char *mode = opening == FileOpening::Read || opening == FileOpening::ReadUnlinked ? "rb" : opening == FileOpening::Replace ? "wb" : "a+b";
    std::FILE *file = fd >= 0 ? ::fdopen(fd, mode) : nullptr;
    if (!file && fd >= 0) {
        failure = errno;
        ::close(fd);
    }
    if (error)
        *error = failure;
    return file;
}

bool readAt(int fd, long long position, char *buffer, long long length)
{
    long long done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, buffer + done, size_t(length - done), off_t(position + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

bool readBlocks(int fd, const std::function<bool(const char *data, std::size_t length)> &take)
{
    std::vector<char> block(64 * 1024);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, block.data(), block.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!take(block.data(), std::size_t(got)))
            return false;
        at += got;
    }
}

bool closeDescriptor(int fd)
{
    return ::close(fd) == 0;
}

int openDescriptorForAppending(const std::string &path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

bool cutOpenFile(std::FILE *file, long long size)
{
    return std::fflush(file) == 0 && ::ftruncate(::fileno(file), off_t(size)) == 0;
}

bool syncOpenFile(std::FILE *file)
{
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

long long fileSize(const std::string &path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? (long long)status.st_size : -1;
}

long long openFileSize(std::FILE *file)
{
    struct stat status;
    return ::fstat(::fileno(file), &status) == 0 ? (long long)status.st_size : -1;
}

bool pathExists(const std::string &path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

bool removeFileIfPresent(const std::string &path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

} // namespace Platform
