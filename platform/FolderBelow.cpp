/*
 * Opens folders below a root through a FolderTree that lives only for the call, and renames or
 * removes entries by name relative to a folder descriptor. The functions pass on errno as well as
 * their result. Removing a tree tries the plain removal first and goes down only when errno says
 * the folder still holds something.
 */
#include "platform/FolderBelow.h"

#include "platform/FolderTree.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

int openFolderBelow(const QString &root, const QString &relative)
{
    FolderTree tree(root);
    const int folder = tree.open(QFile::encodeName(relative), FolderTree::Access::Look);
    if (folder < 0)
        return -1;
    // The tree closes its own descriptors.
    return ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
}

bool isFolderBelow(const QString &root, const QString &relative)
{
    FolderTree tree(root);
    return tree.open(QFile::encodeName(relative), FolderTree::Access::Look) >= 0;
}

bool existsIn(int folder, const QByteArray &name)
{
    struct stat info;
    return ::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool renameIn(int folder, const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(folder, from.constData(), folder, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system without the flag: looked at first, as closely as it allows.
    if (errno != EINVAL || existsIn(folder, to)) {
        // The name is taken: the caller gets EEXIST, as from a file system that knows the flag.
        if (errno == EINVAL)
            errno = EEXIST;
        return false;
    }
    return ::renameat(folder, from.constData(), folder, to.constData()) == 0;
}

bool removeIn(int folder, const QByteArray &name)
{
    if (::unlinkat(folder, name.constData(), 0) == 0)
        return true;
    // Linux answers EISDIR for a folder; POSIX allows EPERM.
    const int failure = errno;
    if (failure != EISDIR && failure != EPERM)
        return false;
    if (::unlinkat(folder, name.constData(), AT_REMOVEDIR) == 0)
        return true;
    // ENOTDIR only says that the name is no folder; the first refusal is the real reason.
    if (errno == ENOTDIR)
        errno = failure;
    return false;
}

namespace {

// Far deeper than anything this program makes; each level holds a descriptor.
constexpr int kDeepestTree = 64;

bool removeTreeIn(int folder, const QByteArray &name, int depth)
{
    if (removeIn(folder, name) || errno == ENOENT)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    // The name first passed in has depth 0, so a folder at depth 64 that still holds something is
    // refused.
    if (depth >= kDeepestTree) {
        errno = ELOOP;
        return false;
    }
    const int inner = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The stream takes over the descriptor, which stays valid for the removals in the loop until
    // closedir closes it.
    DIR *listing = inner < 0 ? nullptr : ::fdopendir(inner);
    if (!listing) {
        if (inner >= 0)
            ::close(inner);
        return false;
    }
    bool removed = true;
    int failure = 0;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray entryName(entry->d_name);
        if (entryName == "." || entryName == "..")
            continue;
        // One refusal does not stop the rest; the last errno is kept aside because closedir may
        // change it.
        if (!removeTreeIn(inner, entryName, depth + 1)) {
            removed = false;
            failure = errno;
        }
    }
    ::closedir(listing);
    if (!removed) {
        errno = failure;
        return false;
    }
    // Empty by now unless something was added meanwhile; one already gone counts as removed.
    return removeIn(folder, name) || errno == ENOENT;
}

} // namespace

bool removeTreeIn(int folder, const QByteArray &name)
{
    return removeTreeIn(folder, name, 0);
}

} // namespace Platform
