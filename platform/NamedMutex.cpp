#include "platform/NamedMutex.h"

#include "platform/ForkGuard.h"
#include "platform/ProcessTable.h"
#include "platform/RuntimeFolder.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Platform {

namespace {

// Byte ranges of the lock file; the locks lie beside the file's content, which
// only records the pid of the current owner.
constexpr off_t kGuardByte = 0;  // exclusive while a handle is opened, so that
                                 // "does anybody hold it?" and "hold it" are one step
constexpr off_t kHolderByte = 1; // shared by every open handle
constexpr off_t kOwnerByte = 2;  // exclusive for the owner

constexpr int kLongestPollMs = 20;

struct flock byteLock(short type, off_t byte)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

int setLock(int fd, short type, off_t byte, bool waitForIt)
{
    struct flock lock = byteLock(type, byte);
    int rc;
    do {
        rc = ::fcntl(fd, waitForIt ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// 1 when another handle holds a lock on the byte, 0 when none does, -1 on error.
int othersHold(int fd, off_t byte)
{
    struct flock lock = byteLock(F_WRLCK, byte);
    if (::fcntl(fd, F_OFD_GETLK, &lock) == -1)
        return -1;
    return lock.l_type == F_UNLCK ? 0 : 1;
}

NamedMutex::Status statusFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return NamedMutex::Status::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return NamedMutex::Status::PermissionDenied;
    case EISDIR:
    case ELOOP: // a link: lock files are never links
    case ENXIO: // a socket
    case ENOTDIR:
        return NamedMutex::Status::NotAMutex;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOLCK:
    case ENOSPC:
    case EDQUOT:
        return NamedMutex::Status::OutOfResources;
    default:
        return NamedMutex::Status::Failed;
    }
}

NamedMutex::Status statusFromFolder(RuntimeFolder::Status folder)
{
    switch (folder) {
    case RuntimeFolder::Status::Ready:
        return NamedMutex::Status::Ok;
    case RuntimeFolder::Status::Missing:
        return NamedMutex::Status::NotFound;
    case RuntimeFolder::Status::Refused:
        return NamedMutex::Status::PermissionDenied;
    case RuntimeFolder::Status::Failed:
        break;
    }
    return NamedMutex::Status::Failed;
}

} // namespace

NamedMutex::~NamedMutex()
{
    close();
}

NamedMutex::NamedMutex(NamedMutex &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_ownership(std::exchange(other.m_ownership, 0))
{
}

NamedMutex &NamedMutex::operator=(NamedMutex &&other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_ownership = std::exchange(other.m_ownership, 0);
    }
    return *this;
}

NamedMutex NamedMutex::open(const QString &name, Status *status)
{
    return acquire(name, false, status);
}

NamedMutex NamedMutex::create(const QString &name, Status *status)
{
    return acquire(name, true, status);
}

NamedMutex NamedMutex::acquire(const QString &name, bool create, Status *status)
{
    const auto fail = [status](Status why) {
        *status = why;
        return NamedMutex();
    };
    if (name.isEmpty())
        return fail(Status::InvalidName);

    const Status folder
        = statusFromFolder(create ? RuntimeFolder::ensure() : RuntimeFolder::check());
    if (folder != Status::Ok)
        return fail(folder);

    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    // The handle owns the descriptor from here, so every failure closes it.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
    NamedMutex handle(ForkGuard::openLockFile(QFile::encodeName(lockFilePath(name)), flags, 0600));
    const int fd = handle.m_fd;
    if (fd < 0)
        return fail(statusFromErrno(errno));

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(statusFromErrno(errno));
    if (!S_ISREG(info.st_mode))
        return fail(Status::NotAMutex);

    if (setLock(fd, F_WRLCK, kGuardByte, true) != 0)
        return fail(statusFromErrno(errno));
    const int held = othersHold(fd, kHolderByte);
    if (held < 0)
        return fail(statusFromErrno(errno));
    if (held == 0) {
        if (!create)
            return fail(Status::NotFound);
        // Nobody holds the name, so an owner record left in the file is from a
        // mutex that ended with its last handle.
        if (::ftruncate(fd, 0) != 0)
            return fail(statusFromErrno(errno));
    }
    if (setLock(fd, F_RDLCK, kHolderByte, false) != 0)
        return fail(statusFromErrno(errno));
    setLock(fd, F_UNLCK, kGuardByte, false);

    *status = held && create ? Status::Existed : Status::Ok;
    return handle;
}

NamedMutex::WaitResult NamedMutex::wait(int timeoutMs, Status *failure)
{
    const auto fail = [failure](Status why) {
        if (failure)
            *failure = why;
        return WaitResult::Failed;
    };
    if (m_fd < 0)
        return fail(Status::Failed);
    if (m_ownership > 0) {
        ++m_ownership;
        return WaitResult::Acquired;
    }

    // Without a limit the kernel does the waiting; a lock wait has no time-out
    // of its own, so a limited wait polls with a growing pause.
    const bool unlimited = timeoutMs < 0;
    const QDeadlineTimer deadline(unlimited ? 0 : timeoutMs, Qt::PreciseTimer);
    qint64 pollMs = 1;
    while (setLock(m_fd, F_WRLCK, kOwnerByte, unlimited) != 0) {
        if (unlimited || (errno != EAGAIN && errno != EACCES))
            return fail(statusFromErrno(errno));
        if (deadline.hasExpired())
            return WaitResult::TimedOut;
        const qint64 leftMs = (deadline.remainingTimeNSecs() + 999999) / 1000000;
        QThread::msleep(static_cast<unsigned long>(std::min(pollMs, leftMs)));
        pollMs = std::min<qint64>(pollMs * 2, kLongestPollMs);
    }

    // An owner record that is still there means the previous owner lost the
    // lock without releasing it: its process ended or it closed its handle.
    char previous = 0;
    const bool abandoned = ::pread(m_fd, &previous, 1, 0) == 1;
    const QByteArray record = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(m_fd, 0) != 0
        || ::pwrite(m_fd, record.constData(), size_t(record.size()), 0) != record.size()) {
        const int error = errno;
        setLock(m_fd, F_UNLCK, kOwnerByte, false);
        return fail(statusFromErrno(error));
    }
    m_ownership = 1;
    return abandoned ? WaitResult::Abandoned : WaitResult::Acquired;
}

bool NamedMutex::release()
{
    if (m_ownership == 0)
        return false;
    if (--m_ownership > 0)
        return true;
    // The record goes first: a process that dies between the two steps has
    // released all the same.
    const bool cleared = ::ftruncate(m_fd, 0) == 0;
    setLock(m_fd, F_UNLCK, kOwnerByte, false);
    return cleared;
}

void NamedMutex::close()
{
    if (m_fd >= 0)
        ForkGuard::closeLockFile(m_fd);
    m_fd = -1;
    m_ownership = 0;
}

QList<quint32> NamedMutex::otherHolders(const QString &name)
{
    QList<quint32> found;
    struct stat lockFile {};
    const std::optional<QList<ProcessInfo>> processes = ProcessTable::snapshot();
    if (!processes || ::lstat(QFile::encodeName(lockFilePath(name)).constData(), &lockFile) != 0)
        return found;
    const quint32 self = quint32(::getpid());
    for (const ProcessInfo &process : *processes) {
        if (process.pid == self)
            continue;
        const QString folder = QStringLiteral("/proc/%1/fd/").arg(process.pid);
        const QStringList descriptors = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &descriptor : descriptors) {
            struct stat target {};
            if (::stat(QFile::encodeName(folder + descriptor).constData(), &target) == 0
                && target.st_dev == lockFile.st_dev && target.st_ino == lockFile.st_ino) {
                found.append(process.pid);
                break;
            }
        }
    }
    return found;
}

QString NamedMutex::encodedName(const QString &name)
{
    // Letters, digits, "-" and "_" stay; everything else, "." and "%" included,
    // becomes %XX of its UTF-8 bytes, so the result is one file name that can
    // never be "." or ".." and never meets the encoding of another name.
    return QString::fromLatin1(name.toUtf8().toPercentEncoding(QByteArray(), ".~"));
}

QString NamedMutex::lockFilePath(const QString &name)
{
    return RuntimeFolder::path() + QStringLiteral("/vlx-mutex-") + encodedName(name)
           + QStringLiteral(".lock");
}

} // namespace Platform
