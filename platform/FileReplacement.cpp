#include "platform/FileReplacement.h"

#include "platform/FileCreation.h"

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

// A new file of a name nobody holds, in the target's folder so that the
// rename stays on one file system; -1 when none could be made.
int createBeside(const QByteArray &target, QByteArray *name)
{
    const int slash = target.lastIndexOf('/');
    const QByteArray folder = target.left(slash + 1);
    const QByteArray base = target.mid(slash + 1);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        *name = folder + '.' + base + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        int fd;
        do {
            fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

FileReplacement replaceFile(const QString &path, const QByteArray &content)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing{};
    const bool regular = ::lstat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode);
    if ((regular && (existing.st_mode & kWriteBits) == 0) || S_ISDIR(existing.st_mode))
        return FileReplacement::NotCreated;
    QByteArray temporary;
    const int fd = createBeside(target, &temporary);
    if (fd < 0)
        return FileReplacement::NotCreated;
    // A file replaced keeps its permissions, as one rewritten in place would.
    if (regular)
        ::fchmod(fd, existing.st_mode & 07777);
    const bool written = writeAll(fd, content.constData(), content.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return FileReplacement::NotWritten;
    }
    return FileReplacement::Replaced;
}

} // namespace Platform
