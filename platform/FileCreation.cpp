#include "platform/FileCreation.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kReadOnlyMode = S_IRUSR | S_IRGRP | S_IROTH;
constexpr mode_t kWritableMode = kReadOnlyMode | kWriteBits;
// Tries at names of the replacement before giving up; a clash is rare.
constexpr int kNameAttempts = 16;

int openRetrying(const QByteArray &name, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(name.constData(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool openOn(QFile &file, int fd)
{
    if (file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

} // namespace

bool createReplacement(QFile &file, const QString &target, bool readOnly, QString *temporaryPath)
{
    const QByteArray name = QFile::encodeName(target);
    struct stat existing{};
    const bool exists = ::lstat(name.constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        errno = S_ISDIR(existing.st_mode) ? EISDIR : ELOOP;
        return false;
    }
    if (exists && (existing.st_mode & kWriteBits) == 0) {
        errno = EACCES;
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", QRandomGenerator::global()->generate());
        const QByteArray candidate = name + QByteArray(suffix);
        const int fd = openRetrying(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    readOnly ? kReadOnlyMode : kWritableMode);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return false;
        // The replacement keeps what the file it replaces was: an executable
        // stays executable.
        if (exists)
            ::fchmod(fd, existing.st_mode & (readOnly ? ~kWriteBits : ~mode_t(0)) & 07777);
        *temporaryPath = QFile::decodeName(candidate);
        if (openOn(file, fd))
            return true;
        ::unlink(candidate.constData());
        return false;
    }
    errno = EEXIST;
    return false;
}

bool replaceFile(const QString &temporaryPath, const QString &target)
{
    return ::rename(QFile::encodeName(temporaryPath).constData(), QFile::encodeName(target).constData()) == 0;
}

} // namespace Platform
