#include "platform/FileCreation.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

} // namespace

bool createFile(QFile &file, const QString &path, bool readOnly)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat existing{};
    const bool exists = ::lstat(name.constData(), &existing) == 0;
    if (exists && S_ISREG(existing.st_mode) && (existing.st_mode & kWriteBits) == 0) {
        errno = EACCES;
        return false;
    }
    const mode_t mode = readOnly ? (S_IRUSR | S_IRGRP | S_IROTH) : (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
    int fd;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    if (exists && readOnly)
        ::fchmod(fd, existing.st_mode & ~kWriteBits & 07777);
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace Platform
