/*
 * Creates files and folders, then strips ACL entries and sets the mode through an open descriptor,
 * so the entry examined is the one changed even if its path is renamed meanwhile. Creation of
 * either kind ends in keepPrivate, whose errno is saved across the close.
 */
#include "platform/PrivateEntries.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Platform {

bool PrivateEntries::createFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL fails on an existing name, so the unlink below is reached only when this call made
    // the file.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool kept = keepPrivate(fd, 0600);
    const int error = errno;
    ::close(fd);
    if (!kept) {
        ::unlink(name.constData());
        errno = error;
    }
    return kept;
}

bool PrivateEntries::ensureFolder(const QString &path, unsigned int owner)
{
    const QByteArray name = QFile::encodeName(path);
    // EEXIST passes: the open and the owner check below decide whether the existing entry will do.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool kept = ::fstat(fd, &info) == 0;
    if (kept && info.st_uid != owner) {
        errno = EPERM;
        kept = false;
    }
    kept = kept && keepPrivate(fd, 0700);
    const int error = errno;
    ::close(fd);
    errno = error;
    return kept;
}

bool PrivateEntries::keepPrivate(int fd, unsigned int mode)
{
    // A file or folder made in a folder with a default ACL takes that ACL's
    // entries, whatever mode was asked for.
    for (const char *acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
        // A missing entry or a file system without ACLs counts as done.
        if (::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != ENOTDIR)
            return false;
    }
    // Last, because while an access ACL with a mask exists, the group bits of a chmod change that
    // mask.
    return ::fchmod(fd, mode_t(mode)) == 0;
}

} // namespace Platform
