#include "platform/FileCreation.h"

#include <QByteArray>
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
// ".<8 hex digits>.part"
constexpr int kSuffixLength = 14;

// A rename within one folder; `flags` 0 is a plain rename, which every
// file system offers.
bool renamed(int folder, const char *from, const char *to, unsigned int flags)
{
    int result;
    do {
        result = flags == 0 ? ::renameat(folder, from, folder, to) : ::renameat2(folder, from, folder, to, flags);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The file system, or the system, offers no exchange of names.
bool cannotExchange()
{
    return errno == EINVAL || errno == ENOSYS;
}

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

int createReplacement(int folder, const QByteArray &name, bool readOnly, QByteArray *temporaryName)
{
    struct stat existing{};
    const bool exists = ::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        errno = S_ISDIR(existing.st_mode) ? EISDIR : ELOOP;
        return -1;
    }
    if (exists && (existing.st_mode & kWriteBits) == 0) {
        errno = EACCES;
        return -1;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char suffix[kSuffixLength + 1];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", QRandomGenerator::global()->generate());
        const QByteArray candidate = name + QByteArray(suffix, kSuffixLength);
        int fd;
        do {
            fd = ::openat(folder, candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          readOnly ? kReadOnlyMode : kWritableMode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return -1;
        // The replacement keeps what the file it replaces was: an executable
        // stays executable.
        if (exists)
            ::fchmod(fd, existing.st_mode & (readOnly ? ~kWriteBits : ~mode_t(0)) & 07777);
        *temporaryName = candidate;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

void startWriteback(int fd, qint64 offset, qint64 length)
{
    ::sync_file_range(fd, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE);
}

bool writeAll(int fd, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, size_t(length));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= written;
    }
    return true;
}

bool closeFile(int fd)
{
    return ::close(fd) == 0;
}

Replaced replaceFile(int folder, const QByteArray &temporaryName, const QByteArray &name)
{
    const char *const from = temporaryName.constData();
    const char *const to = name.constData();
    // A file that appears between the two attempts is exchanged as well.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (renamed(folder, from, to, RENAME_EXCHANGE)) {
            struct stat old{};
            if (::fstatat(folder, from, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(old.st_mode))
                return Replaced::KeepingOld;
            // A folder that cannot be put back stays under the replacement's
            // name; the caller learns it by the exchange's own errno.
            if (renamed(folder, from, to, RENAME_EXCHANGE))
                errno = EISDIR;
            return Replaced::Refused;
        }
        if (cannotExchange()) {
            struct stat old{};
            const bool existed = ::fstatat(folder, to, &old, AT_SYMLINK_NOFOLLOW) == 0;
            return renamed(folder, from, to, 0) ? (existed ? Replaced::ForGood : Replaced::New) : Replaced::Refused;
        }
        if (errno != ENOENT)
            return Replaced::Refused;
        if (renamed(folder, from, to, RENAME_NOREPLACE))
            return Replaced::New;
        if (cannotExchange())
            return renamed(folder, from, to, 0) ? Replaced::New : Replaced::Refused;
        if (errno != EEXIST)
            return Replaced::Refused;
    }
    return Replaced::Refused;
}

bool undoReplacement(int folder, const QByteArray &temporaryName, const QByteArray &name, Replaced how)
{
    switch (how) {
    case Replaced::KeepingOld:
        // Not put back, the old file still lies under the replacement's name,
        // where the next start's clean-up finds it.
        if (!renamed(folder, temporaryName.constData(), name.constData(), RENAME_EXCHANGE))
            return false;
        discardReplacement(folder, temporaryName);
        return true;
    case Replaced::New:
        return ::unlinkat(folder, name.constData(), 0) == 0;
    case Replaced::ForGood:
    case Replaced::Refused:
        break;
    }
    discardReplacement(folder, temporaryName);
    return false;
}

void discardReplacement(int folder, const QByteArray &temporaryName)
{
    ::unlinkat(folder, temporaryName.constData(), 0);
}

int longestFileName(int folder)
{
    const long longest = ::fpathconf(folder, _PC_NAME_MAX);
    // A file system that states no limit: the common one.
    return longest > 0 ? int(qMin(longest, 1L << 20)) : 255;
}

int replacementNameLength(const QByteArray &name)
{
    return name.size() + kSuffixLength;
}

bool isReplacementOf(const QByteArray &candidate, const QByteArray &name)
{
    if (candidate.size() != name.size() + kSuffixLength || !candidate.startsWith(name)
        || !candidate.endsWith(".part") || candidate.at(name.size()) != '.')
        return false;
    for (int i = name.size() + 1; i < name.size() + 9; ++i) {
        if (!isLowerHex(candidate.at(i)))
            return false;
    }
    return true;
}

} // namespace Platform
