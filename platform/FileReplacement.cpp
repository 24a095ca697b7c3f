#include "platform/FileReplacement.h"

#include "platform/FileCreation.h"
#include "platform/FolderBelow.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr int kNameAttempts = 16;

// A new file of that name, never one that is there already; -1 with errno.
int createExclusive(const QByteArray &name)
{
    int fd;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A new file of a name nobody holds, in the target's folder so that the
// rename stays on one file system; -1 when none could be made.
int createBeside(const QByteArray &target, QByteArray *name)
{
    const int slash = target.lastIndexOf('/');
    const QByteArray folder = target.left(slash + 1);
    const QByteArray base = target.mid(slash + 1);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        *name = folder + '.' + base + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const int fd = createExclusive(*name);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Fills the new file, syncs it when asked to and renames it over the target.
FileReplacement complete(int fd, const QByteArray &temporary, const QByteArray &target, const struct stat &existing,
                         bool regular, const QByteArray &content, FileSync sync = FileSync::ToDisk)
{
    // A file replaced keeps its permissions, as one rewritten in place would.
    if (regular)
        ::fchmod(fd, existing.st_mode & 07777);
    const bool written = writeAll(fd, content.constData(), content.size())
                         && (sync == FileSync::ToSystem || ::fsync(fd) == 0);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return FileReplacement::NotWritten;
    }
    return FileReplacement::Replaced;
}

// What lies at the target: whether it is a regular file, and false when it
// may not be replaced.
bool replaceable(const QByteArray &target, struct stat *existing, bool *regular)
{
    *regular = ::lstat(target.constData(), existing) == 0 && S_ISREG(existing->st_mode);
    return !((*regular && (existing->st_mode & kWriteBits) == 0) || S_ISDIR(existing->st_mode));
}

} // namespace

FileReplacement replaceFile(const QString &path, const QByteArray &content)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing{};
    bool regular = false;
    if (!replaceable(target, &existing, &regular))
        return FileReplacement::NotCreated;
    QByteArray temporary;
    const int fd = createBeside(target, &temporary);
    if (fd < 0)
        return FileReplacement::NotCreated;
    return complete(fd, temporary, target, existing, regular, content);
}

FileReplacement replaceFileThrough(const QString &path, const QString &temporaryPath, const QByteArray &content,
                                   FileSync sync)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing{};
    bool regular = false;
    if (!replaceable(target, &existing, &regular))
        return FileReplacement::NotCreated;
    // A leftover of a run that was killed is made anew.
    const QByteArray temporary = QFile::encodeName(temporaryPath);
    if (::unlink(temporary.constData()) != 0 && errno != ENOENT)
        return FileReplacement::NotCreated;
    const int fd = createExclusive(temporary);
    if (fd < 0)
        return FileReplacement::NotCreated;
    return complete(fd, temporary, target, existing, regular, content, sync);
}

FileReplacement replaceOwnFileThrough(const QString &path, const QString &temporaryPath, const QByteArray &content,
                                      FileSync sync)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = QFile::encodeName(temporaryPath);
    if (!removeTreeIn(AT_FDCWD, temporary))
        return FileReplacement::NotCreated;
    const int fd = createExclusive(temporary);
    if (fd < 0)
        return FileReplacement::NotCreated;
    // No rename replaces a folder.
    struct stat existing{};
    if (::lstat(target.constData(), &existing) == 0 && S_ISDIR(existing.st_mode) && !removeTreeIn(AT_FDCWD, target)) {
        ::close(fd);
        ::unlink(temporary.constData());
        return FileReplacement::NotCreated;
    }
    return complete(fd, temporary, target, existing, false, content, sync);
}

} // namespace Platform
