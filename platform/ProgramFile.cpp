#include "platform/ProgramFile.h"

#include "platform/FolderWriters.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

int openProgramFile(const QString &path, ProgramRefusal *refusal)
{
    // Not waiting on a FIFO in place of the program.
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        *refusal = {QString::fromLocal8Bit(std::strerror(errno)), {}};
        return -1;
    }
    struct stat info {};
    QString reason;
    ChangeablePlace changeable;
    if (::fstat(file, &info) != 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        reason = QStringLiteral("it is not a regular file");
    } else {
        // The folder before the file: a folder others may write in is where
        // the file took their write (a default ACL) and where a new copy
        // would land.
        const QString folder = QFileInfo(path).absolutePath();
        const QString writers = FolderWriters::otherWriters(folder, &changeable);
        if (!writers.isEmpty()) {
            reason = QStringLiteral("its folder %1: %2").arg(folder, writers);
        } else {
            reason = FolderWriters::fileWriters(file);
            if (!reason.isEmpty())
                changeable = {ChangeablePlace::Kind::File, QFileInfo(path).absoluteFilePath()};
        }
    }
    if (reason.isEmpty())
        return file;
    ::close(file);
    *refusal = {reason, changeable};
    return -1;
}

bool addOwnerExecute(const QString &path)
{
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat info {};
    const bool done = ::fstat(file, &info) == 0 && S_ISREG(info.st_mode)
        && ((info.st_mode & S_IXUSR) || ::fchmod(file, (info.st_mode & 07777) | S_IXUSR) == 0);
    ::close(file);
    return done;
}

} // namespace Platform
