#include "platform/FolderWriters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtEndian>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Platform {

namespace {

// The group database's entry of gid, in a buffer grown as the call asks.
bool findGroup(gid_t gid, group *entry, std::vector<char> *buffer)
{
    buffer->resize(4096);
    for (;;) {
        group *found = nullptr;
        const int error = ::getgrgid_r(gid, entry, buffer->data(), buffer->size(), &found);
        if (error == ERANGE && buffer->size() < (std::size_t(1) << 24)) {
            buffer->resize(buffer->size() * 2);
            continue;
        }
        return error == 0 && found;
    }
}

// The uid of a user name; false when the name is unknown.
bool userId(const char *name, uid_t *uid)
{
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry {};
        passwd *found = nullptr;
        const int error = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (std::size_t(1) << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found)
            return false;
        *uid = entry.pw_uid;
        return true;
    }
}

// The ids of one kind that this process's user namespace maps, as ranges of
// its own ids (first and count), from /proc/self/uid_map or gid_map; all of
// them when the map cannot be read.
using IdRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

IdRanges readIdMap(const char *file)
{
    IdRanges ranges;
    if (FILE *map = std::fopen(file, "re")) {
        unsigned long long inside = 0;
        unsigned long long outside = 0;
        unsigned long long count = 0;
        while (std::fscanf(map, "%llu %llu %llu", &inside, &outside, &count) == 3)
            ranges.emplace_back(inside, count);
        std::fclose(map);
    }
    if (ranges.empty())
        ranges.emplace_back(0, std::uint64_t(1) << 32);
    return ranges;
}

bool isMapped(std::uint32_t id, const IdRanges &ranges)
{
    for (const auto &[first, count] : ranges) {
        if (id >= first && id - first < count)
            return true;
    }
    return false;
}

// A namespace's maps are written once, before anything runs in it.
const IdRanges &userMap()
{
    static const IdRanges map = readIdMap("/proc/self/uid_map");
    return map;
}

const IdRanges &groupMap()
{
    static const IdRanges map = readIdMap("/proc/self/gid_map");
    return map;
}

// An owner that this user namespace does not map shows as the overflow id:
// who that is cannot be told from here, and the system's own folders show
// so to a user in a namespace of his own. Only the owners the namespace maps
// count.
bool isSomeoneElse(uid_t uid)
{
    return uid != ::geteuid() && uid != 0 && isMapped(uid, userMap());
}

// Why an ACL entry's write for a user counts, said as `writes` ("an ACL
// entry lets user 40001 write in it"); empty for this user and the
// superuser. The superuser needs no grant, so a user that this namespace
// does not map (the entry's id reads as 4294967295) is another user.
QString userWriter(uid_t uid, const QString &writes)
{
    if (uid == ::geteuid() || uid == 0)
        return QString();
    if (!isMapped(uid, userMap()))
        return QStringLiteral("%1 and this user namespace does not map that user").arg(writes);
    return writes;
}

// The users besides this one (and the superuser) in the group: its listed
// members (a name the user database does not know counts), then the users
// whose primary group it is. A reason is set when the databases cannot tell.
QStringList otherMembers(gid_t gid, QString *reason)
{
    QStringList others;
    group entry {};
    std::vector<char> buffer;
    if (!findGroup(gid, &entry, &buffer)) {
        *reason = QStringLiteral("its group %1 is not in the group database").arg(gid);
        return others;
    }
    for (char **member = entry.gr_mem; member && *member; ++member) {
        uid_t uid = 0;
        if (!userId(*member, &uid) || isSomeoneElse(uid))
            others << QString::fromLocal8Bit(*member);
    }
    ::setpwent();
    std::vector<char> userBuffer(4096);
    for (;;) {
        passwd user {};
        passwd *found = nullptr;
        const int error = ::getpwent_r(&user, userBuffer.data(), userBuffer.size(), &found);
        if (error == ERANGE && userBuffer.size() < (std::size_t(1) << 24)) {
            userBuffer.resize(userBuffer.size() * 2);
            continue;
        }
        if (error != 0 || !found) {
            if (error != 0 && error != ENOENT)
                *reason = QStringLiteral("the user database cannot be read: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(error)));
            break;
        }
        const QString name = QString::fromLocal8Bit(user.pw_name);
        if (user.pw_gid == gid && isSomeoneElse(user.pw_uid) && !others.contains(name))
            others << name;
    }
    ::endpwent();
    return others;
}

// Why a group's write counts, said as `writes` ("its group 4303 may write in
// it") and its other members; empty when it has no member but this user.
QString groupWriters(gid_t gid, const QString &writes)
{
    // Its members cannot be told from here, and the superuser, who needs no
    // grant, is not whom it is for.
    if (!isMapped(gid, groupMap()))
        return QStringLiteral("%1 and this user namespace does not map that group").arg(writes);
    QString reason;
    const QStringList others = otherMembers(gid, &reason);
    if (!reason.isEmpty() || others.isEmpty())
        return reason;
    return QStringLiteral("%1 and has other members: %2").arg(writes, others.join(QStringLiteral(", ")));
}

// An ACL as the kernel keeps it in an extended attribute: a version, then
// entries of tag, permissions and id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;
const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

struct AclEntry
{
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
};

// Where an ACL is read from: the file or folder open as `descriptor`, or,
// without one (-1), the one that `path` names.
struct AclSource
{
    QByteArray path;
    int descriptor = -1;
};

// The entries of the source's ACL of that attribute (none without one); a
// reason when it cannot be read or read sense of.
std::vector<AclEntry> aclEntries(const AclSource &source, const char *attribute, QString *reason)
{
    std::vector<AclEntry> entries;
    std::vector<char> value(256);
    for (;;) {
        const ssize_t size = source.descriptor >= 0
                                 ? ::fgetxattr(source.descriptor, attribute, value.data(), value.size())
                                 : ::getxattr(source.path.constData(), attribute, value.data(), value.size());
        if (size < 0 && errno == ERANGE && value.size() < (std::size_t(1) << 20)) {
            value.resize(value.size() * 4);
            continue;
        }
        if (size < 0) {
            if (errno != ENODATA && errno != ENOTSUP)
                *reason = QStringLiteral("its ACL cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return entries;
        }
        const std::size_t entrySize = 8;
        const std::size_t length = std::size_t(size);
        if (length < 4 || (length - 4) % entrySize != 0 || qFromLittleEndian<quint32>(value.data()) != kAclVersion) {
            *reason = QStringLiteral("its ACL is of an unknown form");
            return entries;
        }
        for (std::size_t at = 4; at < length; at += entrySize) {
            const char *entry = value.data() + at;
            entries.push_back({qFromLittleEndian<quint16>(entry), qFromLittleEndian<quint16>(entry + 2),
                               qFromLittleEndian<quint32>(entry + 4)});
        }
        return entries;
    }
}

// The ACL's mask; all permissions without one.
std::uint16_t aclMask(const std::vector<AclEntry> &acl)
{
    std::uint16_t mask = kAclWrite;
    for (const AclEntry &entry : acl) {
        if (entry.tag == kAclMask)
            mask = entry.permissions;
    }
    return mask;
}

// Who besides this user may write in the file or folder of this status, by
// its owner, its mode and its access ACL; empty when no one.
QString writersOf(const AclSource &source, const struct stat &info)
{
    if (isSomeoneElse(info.st_uid))
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if (info.st_mode & S_IWOTH)
        return QStringLiteral("others may write in it");
    QString reason;
    const std::vector<AclEntry> acl = aclEntries(source, kAccessAcl, &reason);
    if (!reason.isEmpty())
        return reason;
    // With an ACL the mode's group bits are its mask; the owning group's own
    // permissions are an entry of their own.
    bool groupWrites = info.st_mode & S_IWGRP;
    const std::uint16_t mask = aclMask(acl);
    for (const AclEntry &entry : acl) {
        const bool writes = entry.permissions & mask & kAclWrite;
        if (entry.tag == kAclGroupObj)
            groupWrites = writes;
        else if (entry.tag == kAclUser && writes) {
            const QString user = userWriter(entry.id, QStringLiteral("an ACL entry lets user %1 write in it").arg(entry.id));
            if (!user.isEmpty())
                return user;
        } else if (entry.tag == kAclGroup && writes) {
            const QString members = groupWriters(entry.id, QStringLiteral("an ACL entry lets group %1 write in it").arg(entry.id));
            if (!members.isEmpty())
                return members;
        }
    }
    return groupWrites ? groupWriters(info.st_gid, QStringLiteral("its group %1 may write in it").arg(info.st_gid))
                       : QString();
}

// Who besides this user may write in the files made in the folder, by its
// default ACL (within that ACL's mask): a file made there takes its entries,
// whatever mode its maker asked for. Empty when no one.
QString defaultWritersOf(const QByteArray &folder, const struct stat &info)
{
    QString reason;
    const std::vector<AclEntry> acl = aclEntries({folder}, kDefaultAcl, &reason);
    if (!reason.isEmpty())
        return reason;
    const std::uint16_t mask = aclMask(acl);
    // A new file's group is the folder's in a set-group-ID folder, else its maker's.
    const gid_t newGroup = (info.st_mode & S_ISGID) ? info.st_gid : ::getegid();
    for (const AclEntry &entry : acl) {
        // The other entry is not under the mask.
        if (entry.tag == kAclOther && (entry.permissions & kAclWrite))
            return QStringLiteral("a default ACL entry lets others write in what is made in it");
        if (!(entry.permissions & mask & kAclWrite))
            continue;
        if (entry.tag == kAclUser) {
            const QString user = userWriter(
                entry.id, QStringLiteral("a default ACL entry lets user %1 write in what is made in it").arg(entry.id));
            if (!user.isEmpty())
                return user;
        }
        const bool group = entry.tag == kAclGroup || entry.tag == kAclGroupObj;
        const gid_t gid = entry.tag == kAclGroup ? gid_t(entry.id) : newGroup;
        if (group) {
            const QString members = groupWriters(
                gid, QStringLiteral("a default ACL entry lets group %1 write in what is made in it").arg(gid));
            if (!members.isEmpty())
                return members;
        }
    }
    return QString();
}

// What a symbolic link holds, as written; false when it cannot be read.
bool linkText(const QString &link, QString *text)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t size = ::readlink(QFile::encodeName(link).constData(), buffer.data(), buffer.size());
        if (size < 0)
            return false;
        if (std::size_t(size) < buffer.size()) {
            *text = QFile::decodeName(QByteArray(buffer.data(), int(size)));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The way to a folder as the system resolves it: every folder a name is
// looked up in, nearest first, and every symbolic link followed. False, with
// a reason, when the way cannot be followed.
struct Way
{
    QStringList folders;
    QStringList links;
    // The first link of another user's (on `links`), by its path.
    QString firstLink;
};

bool followWay(const QString &path, Way *way, QString *reason)
{
    // The system's own limit of links on one way.
    constexpr int kMostLinks = 40;
    QStringList pending = QFileInfo(path).absoluteFilePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    QStringList folders;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            current = QFileInfo(current).path();
            continue;
        }
        if (!folders.contains(current))
            folders.prepend(current);
        const QString next = current == QLatin1String("/") ? current + part : current + QLatin1Char('/') + part;
        struct stat info {};
        if (::lstat(QFile::encodeName(next).constData(), &info) != 0) {
            *reason = QStringLiteral("%1: %2").arg(next, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (!S_ISLNK(info.st_mode)) {
            current = next;
            continue;
        }
        if (++links > kMostLinks) {
            *reason = QStringLiteral("%1: %2").arg(next, QString::fromLocal8Bit(std::strerror(ELOOP)));
            return false;
        }
        // The link's owner may point it elsewhere at any time.
        if (isSomeoneElse(info.st_uid)) {
            if (way->links.isEmpty())
                way->firstLink = next;
            way->links << QStringLiteral("the link %1 on the way to it belongs to user %2").arg(next).arg(info.st_uid);
        }
        QString target;
        if (!linkText(next, &target)) {
            *reason = QStringLiteral("%1: %2").arg(next, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (target.startsWith(QLatin1Char('/')))
            current = QStringLiteral("/");
        pending = target.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
    }
    way->folders = folders;
    return true;
}

// Who besides this user may replace the folder's entries on the way to it:
// the owner of a link on it, or a folder a name on it is looked up in that
// another user may write in, unless it is sticky and the superuser's or
// this user's (then only an entry's owner may move it). `place` names
// that link or folder.
QString parentWriters(const QString &folder, ChangeablePlace *place)
{
    Way way;
    QString reason;
    if (!followWay(folder, &way, &reason))
        return QStringLiteral("the way to it: %1").arg(reason);
    if (!way.links.isEmpty()) {
        *place = {ChangeablePlace::Kind::Link, way.firstLink};
        return way.links.first();
    }
    for (const QString &parent : way.folders) {
        const QByteArray name = QFile::encodeName(parent);
        struct stat info {};
        if (::stat(name.constData(), &info) != 0)
            return QStringLiteral("the folder above it, %1: %2").arg(parent, QString::fromLocal8Bit(std::strerror(errno)));
        if ((info.st_mode & S_ISVTX) && !isSomeoneElse(info.st_uid))
            continue;
        const QString writers = writersOf({name}, info);
        if (!writers.isEmpty()) {
            *place = {ChangeablePlace::Kind::Folder, parent};
            return QStringLiteral("the folder above it, %1: %2").arg(parent, writers);
        }
    }
    return QString();
}

} // namespace

QString FolderWriters::otherWriters(const QString &folder, ChangeablePlace *place)
{
    const QByteArray name = QFile::encodeName(folder);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("not a folder");
    QString writers = writersOf({name}, info);
    if (writers.isEmpty())
        writers = defaultWritersOf(name, info);
    ChangeablePlace found;
    if (writers.isEmpty())
        writers = parentWriters(folder, &found);
    else
        found = {ChangeablePlace::Kind::Folder, folder};
    if (place)
        *place = found;
    return writers;
}

QString FolderWriters::fileWriters(int file)
{
    struct stat info {};
    if (::fstat(file, &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return writersOf({QByteArray(), file}, info);
}

} // namespace Platform
