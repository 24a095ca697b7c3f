#include "platform/FolderTree.h"

#include "platform/FileCreation.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Platform {

namespace {

// A patch spreads its files over a bounded number of folders at a time; the
// rest of the process's descriptors stay free.
constexpr int kMaxOpenFolders = 128;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kPartSuffix[] = ".part";
// "<name>.<8 hex digits>.part"
constexpr int kReplacementSuffixLength = 14;

int openRetrying(int at, const char *name, int flags)
{
    int fd;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Empty and "." steps dropped; false for a ".." step.
bool normalized(const QByteArray &folder, QByteArray *result)
{
    result->clear();
    for (const QByteArray &step : folder.split('/')) {
        if (step.isEmpty() || step == ".")
            continue;
        if (step == "..")
            return false;
        if (!result->isEmpty())
            result->append('/');
        result->append(step);
    }
    return true;
}

// Whether the process may change the mode of files it does not own, and
// replace them in a sticky folder.
bool mayChangeAnyMode()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32));
}

constexpr quint64 kFixedAttributes = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;

// Immutable or append-only, where the file system tells.
bool isFixed(const struct statx &status)
{
    return status.stx_attributes & status.stx_attributes_mask & kFixedAttributes;
}

} // namespace

FolderTree::FolderTree(const QString &root) : m_root(QFile::encodeName(root)) {}

FolderTree::~FolderTree()
{
    closeAll();
    if (m_rootFd >= 0)
        ::close(m_rootFd);
}

void FolderTree::closeAll()
{
    for (const int fd : qAsConst(m_folders))
        ::close(fd);
    m_folders.clear();
    m_writableFolders.clear();
    m_facts.clear();
    m_missing.clear();
    m_leftovers.clear();
}

int FolderTree::openRoot(Access access)
{
    if (m_rootFd >= 0)
        return m_rootFd;
    m_rootFd = openRetrying(AT_FDCWD, m_root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd < 0 && errno == ENOENT && access == Access::Make) {
        ::mkdir(m_root.constData(), 0777);
        m_rootFd = openRetrying(AT_FDCWD, m_root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return m_rootFd;
}

int FolderTree::open(const QByteArray &folder, Access access)
{
    if (folder.isEmpty())
        return openRoot(access);
    const auto cached = m_folders.constFind(folder);
    if (cached != m_folders.constEnd())
        return cached.value();
    if (access == Access::Look && m_missing.contains(folder)) {
        errno = ENOENT;
        return -1;
    }
    if (access == Access::Make)
        m_missing.clear();
    QByteArray steps;
    if (!normalized(folder, &steps)) {
        errno = EINVAL;
        return -1;
    }
    if (m_folders.size() >= kMaxOpenFolders)
        closeAll();
    const int fd = walk(steps, access);
    if (fd < 0 && errno == ENOENT && access == Access::Look)
        m_missing.insert(folder);
    return fd;
}

int FolderTree::walk(const QByteArray &folder, Access access)
{
    if (folder.isEmpty())
        return openRoot(access);
    const auto cached = m_folders.constFind(folder);
    if (cached != m_folders.constEnd())
        return cached.value();
    const int cut = folder.lastIndexOf('/');
    const int parent = walk(cut < 0 ? QByteArray() : folder.left(cut), access);
    if (parent < 0)
        return -1;
    const QByteArray name = folder.mid(cut + 1);
    int fd = openRetrying(parent, name.constData(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && access == Access::Make) {
        // Someone else may make it at the same time; the open tells.
        if (::mkdirat(parent, name.constData(), 0777) == 0)
            m_made.append(folder);
        // No space or inode left, for one: the caller learns why.
        else if (errno != EEXIST)
            return -1;
        fd = openRetrying(parent, name.constData(), kFolderFlags);
    }
    if (fd >= 0)
        m_folders.insert(folder, fd);
    return fd;
}

int FolderTree::openNearest(const QByteArray &folder, QByteArrayList *missing)
{
    QByteArray steps;
    if (!normalized(folder, &steps))
        return -1;
    if (missing)
        missing->clear();
    for (;;) {
        const int fd = open(steps, Access::Look);
        if (fd >= 0 || errno != ENOENT || steps.isEmpty())
            return fd;
        const int cut = steps.lastIndexOf('/');
        if (missing)
            missing->prepend(steps.mid(cut + 1));
        steps.truncate(qMax(cut, 0));
    }
}

FolderTree::Kind FolderTree::kindOf(int folder, const QByteArray &name)
{
    struct stat status{};
    if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Kind::Missing : Kind::Other;
    return S_ISREG(status.st_mode) ? Kind::File : S_ISDIR(status.st_mode) ? Kind::Folder : Kind::Other;
}

bool FolderTree::giveOwnerWrite(int folder, const QByteArray &name)
{
    if (name.isEmpty()) {
        struct stat status{};
        if (::fstat(folder, &status) != 0)
            return false;
        return (status.st_mode & S_IWUSR) || ::fchmod(folder, (status.st_mode & 07777) | S_IWUSR) == 0;
    }
    const Kind kind = kindOf(folder, name);
    if (kind != Kind::File && kind != Kind::Folder)
        return true;
    // Opened without following a link and without waiting, then changed
    // through the descriptor: whatever was swapped in meanwhile is never
    // reached through a link.
    const int fd = openRetrying(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool given = giveOwnerWrite(fd, QByteArray());
    ::close(fd);
    return given;
}

FolderTree::Target FolderTree::look(int folder, const QByteArray &name)
{
    Target target;
    struct statx status{};
    if (::statx(folder, name.constData(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_UID, &status) != 0) {
        // A system or a sandbox without statx: what fstatat tells.
        struct stat plain{};
        if ((errno != ENOSYS && errno != EPERM)
            || ::fstatat(folder, name.constData(), &plain, AT_SYMLINK_NOFOLLOW) != 0) {
            target.kind = errno == ENOENT ? Kind::Missing : Kind::Other;
            target.mayGiveOwnerWrite = errno == ENOENT;
            return target;
        }
        status.stx_mode = quint16(plain.st_mode);
        status.stx_uid = plain.st_uid;
        status.stx_dev_major = major(plain.st_dev);
        status.stx_dev_minor = minor(plain.st_dev);
    }
    target.kind = S_ISREG(status.stx_mode) ? Kind::File : S_ISDIR(status.stx_mode) ? Kind::Folder : Kind::Other;
    // giveOwnerWrite leaves anything but a file or a folder alone.
    target.ours = status.stx_uid == ::geteuid();
    target.mayGiveOwnerWrite = target.kind == Kind::Other || (status.stx_mode & S_IWUSR) || target.ours
                               || mayChangeAnyMode();
    target.fixed = isFixed(status);
    if (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        target.mountPoint = status.stx_attributes & STATX_ATTR_MOUNT_ROOT;
    } else {
        // Without the attribute: another file system than the folder's.
        struct stat parent{};
        target.mountPoint = ::fstat(folder, &parent) == 0
                            && (status.stx_dev_major != major(parent.st_dev)
                                || status.stx_dev_minor != minor(parent.st_dev));
    }
    return target;
}

const FolderTree::FolderFacts &FolderTree::factsOf(int folder)
{
    const auto known = m_facts.constFind(folder);
    if (known != m_facts.constEnd())
        return known.value();
    FolderFacts facts;
    facts.longestName = longestFileName(folder);
    struct stat status{};
    const bool found = ::fstat(folder, &status) == 0;
    const bool owned = found && status.st_uid == ::geteuid();
    facts.mayGiveOwnerWrite = found && ((status.st_mode & S_IWUSR) || owned || mayChangeAnyMode());
    // A folder of this user's that lacks only its owner's write bit gets it
    // before anything is written into it.
    // A system that cannot tell (no faccessat2) leaves it to the writes.
    facts.writable = ::faccessat(folder, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0 || errno == EINVAL
                     || errno == ENOSYS
                     || (errno == EACCES && owned && !(status.st_mode & S_IWUSR) && (status.st_mode & S_IXUSR));
    struct statx attributes{};
    facts.renamesFiles = ::statx(folder, "", AT_EMPTY_PATH, 0, &attributes) != 0 || !isFixed(attributes);
    facts.replacesOthersFiles = !found || !(status.st_mode & S_ISVTX) || owned || mayChangeAnyMode();
    return *m_facts.insert(folder, facts);
}

bool FolderTree::giveFolderOwnerWrite(int folder)
{
    if (m_writableFolders.contains(folder))
        return true;
    if (!giveOwnerWrite(folder, QByteArray()))
        return false;
    m_writableFolders.insert(folder);
    return true;
}

void FolderTree::removeLeftReplacements(int folder, const QByteArray &name)
{
    auto read = m_leftovers.find(folder);
    if (read == m_leftovers.end()) {
        read = m_leftovers.insert(folder, {});
        const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (copy >= 0 && !dir)
            ::close(copy);
        // The copy shares the folder's read position.
        if (dir)
            ::rewinddir(dir);
        while (dirent *entry = dir ? ::readdir(dir) : nullptr) {
            const QByteArray found(entry->d_name);
            if (found.size() <= kReplacementSuffixLength || !found.endsWith(kPartSuffix))
                continue;
            const QByteArray replaced = found.left(found.size() - kReplacementSuffixLength);
            if (isReplacementOf(found, replaced))
                (*read)[replaced].append(found);
        }
        if (dir)
            ::closedir(dir);
    }
    const QByteArrayList left = read->take(name);
    for (const QByteArray &leftover : left) {
        if (kindOf(folder, leftover) == Kind::File)
            ::unlinkat(folder, leftover.constData(), 0);
    }
}

void FolderTree::removeMadeFolders()
{
    // Deepest first: a folder was made after the one it lies in.
    while (!m_made.isEmpty()) {
        const QByteArray folder = m_made.takeLast();
        const int cut = folder.lastIndexOf('/');
        const int parent = open(cut < 0 ? QByteArray() : folder.left(cut), Access::Look);
        if (parent >= 0)
            ::unlinkat(parent, folder.mid(cut + 1).constData(), AT_REMOVEDIR);
    }
    // Descriptors of removed folders must not serve a later open.
    closeAll();
}

} // namespace Platform
