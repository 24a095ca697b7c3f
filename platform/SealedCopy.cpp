#include "platform/SealedCopy.h"

#include "platform/FileAccess.h"
#include "platform/FileCreation.h"
#include "platform/PrivateEntries.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Older headers lack the flag that keeps a copy executable; a system that
// does not know it refuses it and makes executable copies anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace Platform {

namespace {

// The names of copies' files in the private folder.
const QByteArray kFilePrefix = "copy-";

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// An in-memory copy that may run, or -1 with errno.
int createMemoryCopy(const char *name)
{
    const int copy = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (copy >= 0 || errno != EINVAL)
        return copy;
    return ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// Whether a failed in-memory copy means that this system runs none (a
// hardened one refuses executable ones, an old or stripped one has none),
// so that a file has to do.
bool memoryCopiesRefused(int error)
{
    return error == EACCES || error == EPERM || error == ENOSYS || error == EINVAL;
}

// A new file for a copy in the folder, this user's alone (0700, no ACL
// entries), opened for writing only by this call; -1 with errno.
int createFileCopy(const QByteArray &folder, QByteArray *path)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        *path = folder + '/' + kFilePrefix + QByteArray::number(QRandomGenerator::system()->generate(), 16);
        const int fd = ::open(path->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd >= 0 && !PrivateEntries::keepPrivate(fd, 0700)) {
            const int error = errno;
            ::close(fd);
            ::unlink(path->constData());
            errno = error;
            return -1;
        }
        return fd;
    }
    return -1;
}

// A read-only descriptor of the file open for writing as `writable`: the
// copy is handed out so, and a program cannot be started from a file that
// some descriptor may still write.
int readOnly(int writable)
{
    const std::string self = "/proc/self/fd/" + std::to_string(writable);
    return ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

} // namespace

SealedCopy SealedCopy::make(int source, const char *name, const QString &privateFolder, long long mostBytes,
                            const Take &take)
{
    SealedCopy copy;
    struct stat info {};
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        copy.m_problem = QStringLiteral("it is no regular file");
        return copy;
    }
    const QString tooLarge = QStringLiteral("it is larger than %1 bytes").arg(mostBytes);
    if (info.st_size > mostBytes) {
        copy.m_problem = tooLarge;
        return copy;
    }
    int writable = -1;
    long long copied = 0;
    bool overLimit = false;
    bool script = false;
    const auto begin = [&](const char *data, std::size_t length) {
        // A script is read by its interpreter through a name: it needs a file.
        script = length >= 2 && data[0] == '#' && data[1] == '!';
        if (!script) {
            writable = createMemoryCopy(name);
            copy.m_inMemory = writable >= 0;
            if (writable >= 0 || !memoryCopiesRefused(errno))
                return writable >= 0;
        }
        writable = createFileCopy(QFile::encodeName(privateFolder), &copy.m_file);
        return writable >= 0;
    };
    const auto append = [&](const char *data, std::size_t length) {
        if (writable < 0 && !begin(data, length))
            return false;
        copied += qint64(length);
        if (copied > mostBytes) {
            overLimit = true;
            return false;
        }
        take(data, length);
        return writeAll(writable, data, qint64(length));
    };
    bool done = readBlocks(source, append) && (writable >= 0 || begin(nullptr, 0));
    int error = errno;
    if (done && copy.m_inMemory) {
        constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
        done = ::fcntl(writable, F_ADD_SEALS, kSeals) == 0;
        error = errno;
    }
    if (done) {
        copy.m_descriptor = readOnly(writable);
        error = errno;
    }
    if (writable >= 0)
        ::close(writable);
    if (copy.m_descriptor < 0) {
        copy.m_problem = overLimit ? tooLarge : systemError(error);
        copy.discardFile();
    } else if (!script) {
        // A program runs from the descriptor: its file needs no name.
        copy.discardFile();
    }
    return copy;
}

void SealedCopy::removeLeftovers(const QString &privateFolder)
{
    // The folder as it is, never where a link there leads; its entries as
    // the descriptor sees them.
    const int folder =
        ::open(QFile::encodeName(privateFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        ::close(folder);
        return;
    }
    // A link is removed as a link; a folder of that name is not a copy's.
    while (const dirent *entry = ::readdir(entries)) {
        if (std::strncmp(entry->d_name, kFilePrefix.constData(), std::size_t(kFilePrefix.size())) == 0)
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(entries);
    ::close(folder);
}

SealedCopy::SealedCopy(SealedCopy &&other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
    , m_inMemory(other.m_inMemory)
    , m_file(std::exchange(other.m_file, QByteArray()))
    , m_problem(std::move(other.m_problem))
{
}

SealedCopy &SealedCopy::operator=(SealedCopy &&other) noexcept
{
    if (this != &other) {
        release();
        m_descriptor = std::exchange(other.m_descriptor, -1);
        m_inMemory = other.m_inMemory;
        m_file = std::exchange(other.m_file, QByteArray());
        m_problem = std::move(other.m_problem);
    }
    return *this;
}

SealedCopy::~SealedCopy()
{
    release();
}

ProgramEnd SealedCopy::run(const std::vector<std::string> &argv, long long waitMs)
{
    const ProgramEnd end = runProgramFile(ProgramFileStart(m_descriptor, QFile::decodeName(m_file)), argv, waitMs);
    // A script still running reads its file, through its name too ("$0"):
    // it stays until the next start removes it.
    if (end.kind == ProgramEnd::Kind::StillRunning)
        m_file.clear();
    return end;
}

void SealedCopy::release()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    discardFile();
}

void SealedCopy::discardFile()
{
    if (!m_file.isEmpty())
        ::unlink(m_file.constData());
    m_file.clear();
}

} // namespace Platform
