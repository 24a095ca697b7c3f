#include "platform/FileBelowFolder.h"

#include "platform/FolderTree.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

int openRetrying(int at, const char *name, int flags)
{
    int fd;
    do {
        fd = ::openat(at, name, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The opened file with what the caller asked for: its identity, and its
// folder's descriptor, which the tree closes with itself.
int handOver(int fd, int folder, FileIdentity *opened, int *folderKept)
{
    if (folderKept) {
        *folderKept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (*folderKept < 0) {
            const int failure = errno;
            ::close(fd);
            errno = failure;
            return -1;
        }
    }
    if (opened)
        *opened = openIdentity(fd);
    return fd;
}

} // namespace

int openFileBelow(const std::string &root, const std::string &relative, bool create, FileIdentity *opened, int *folderKept)
{
    const QByteArray path = QByteArray::fromStdString(relative);
    const int cut = path.lastIndexOf('/');
    const QByteArray name = path.mid(cut + 1);
    if (name.isEmpty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    FolderTree tree(QFile::decodeName(QByteArray::fromStdString(root)));
    const int folder =
        tree.open(cut < 0 ? QByteArray() : path.left(cut), create ? FolderTree::Access::Make : FolderTree::Access::Look);
    if (folder < 0)
        return -1;
    // A missing file is made here: nothing else can bear its name yet.
    if (create) {
        const int made = openRetrying(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
        if (made < 0 && errno != EEXIST)
            return -1;
        if (made >= 0)
            return handOver(made, folder, opened, folderKept);
    }
    // Looked at before it is opened: a FIFO or a device is never opened at
    // all, so nothing waits on one. The open then goes through the handle
    // looked at, not the name again, and waits as an open of a regular
    // file should (for a lease another program holds, say).
    const int handle = openRetrying(folder, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0)
        return -1;
    struct stat info;
    int failure = 0;
    if (::fstat(handle, &info) != 0)
        failure = errno;
    else if (S_ISLNK(info.st_mode))
        failure = ELOOP;
    else if (!S_ISREG(info.st_mode))
        failure = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    else if (info.st_nlink > 1)
        failure = EMLINK;
    int fd = -1;
    if (failure == 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(handle);
        fd = openRetrying(AT_FDCWD, self.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            failure = errno;
    }
    ::close(handle);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return handOver(fd, folder, opened, folderKept);
}

bool writeAt(int fd, long long position, const char *data, long long length)
{
    long long done = 0;
    while (done < length) {
        const ssize_t written = ::pwrite(fd, data + done, size_t(length - done), off_t(position + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace Platform
