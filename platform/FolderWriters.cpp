#include "platform/FolderWriters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtEndian>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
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

bool isSomeoneElse(uid_t uid)
{
    return uid != ::geteuid() && uid != 0;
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
    QString reason;
    const QStringList others = otherMembers(gid, &reason);
    if (!reason.isEmpty() || others.isEmpty())
        return reason;
    return QStringLiteral("%1 and has other members: %2").arg(writes, others.join(QStringLiteral(", ")));
}

// The access ACL of a folder as the kernel keeps it in its extended
// attribute: a version, then entries of tag, permissions and id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

struct AclEntry
{
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
};

// The entries of the folder's access ACL (none without one); a reason when
// it cannot be read or read sense of.
std::vector<AclEntry> aclEntries(const QByteArray &folder, QString *reason)
{
    std::vector<AclEntry> entries;
    std::vector<char> value(256);
    for (;;) {
        const ssize_t size = ::getxattr(folder.constData(), "system.posix_acl_access", value.data(), value.size());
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

// Who besides this user may write in the folder of this status, by its
// owner, its mode and its ACL; empty when no one.
QString writersOf(const QByteArray &folder, const struct stat &info)
{
    if (isSomeoneElse(info.st_uid))
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if (info.st_mode & S_IWOTH)
        return QStringLiteral("others may write in it");
    QString reason;
    const std::vector<AclEntry> acl = aclEntries(folder, &reason);
    if (!reason.isEmpty())
        return reason;
    // With an ACL the mode's group bits are its mask; the owning group's own
    // permissions are an entry of their own.
    bool groupWrites = info.st_mode & S_IWGRP;
    std::uint16_t mask = kAclWrite;
    for (const AclEntry &entry : acl) {
        if (entry.tag == kAclMask)
            mask = entry.permissions;
    }
    for (const AclEntry &entry : acl) {
        const bool writes = entry.permissions & mask & kAclWrite;
        if (entry.tag == kAclGroupObj)
            groupWrites = writes;
        else if (entry.tag == kAclUser && writes && isSomeoneElse(entry.id))
            return QStringLiteral("an ACL entry lets user %1 write in it").arg(entry.id);
        else if (entry.tag == kAclGroup && writes) {
            const QString members = groupWriters(entry.id, QStringLiteral("an ACL entry lets group %1 write in it").arg(entry.id));
            if (!members.isEmpty())
                return members;
        }
    }
    return groupWrites ? groupWriters(info.st_gid, QStringLiteral("its group %1 may write in it").arg(info.st_gid))
                       : QString();
}

// Who besides this user may replace the folder's entries on the way to it:
// a folder above it that another user may write in, unless it is sticky and
// the superuser's or this user's (then only an entry's owner may move it).
// The way as named and the way the links on it lead are both looked at.
QString parentWriters(const QString &folder)
{
    QStringList above;
    for (const QString &path : {QFileInfo(folder).absoluteFilePath(), QFileInfo(folder).canonicalFilePath()}) {
        QString parent = QDir::cleanPath(path);
        while (!parent.isEmpty() && parent != QLatin1String("/")) {
            parent = QFileInfo(parent).path();
            if (!above.contains(parent))
                above << parent;
        }
    }
    for (const QString &parent : above) {
        const QByteArray name = QFile::encodeName(parent);
        struct stat info {};
        if (::stat(name.constData(), &info) != 0)
            return QStringLiteral("the folder above it, %1: %2").arg(parent, QString::fromLocal8Bit(std::strerror(errno)));
        if ((info.st_mode & S_ISVTX) && !isSomeoneElse(info.st_uid))
            continue;
        const QString writers = writersOf(name, info);
        if (!writers.isEmpty())
            return QStringLiteral("the folder above it, %1: %2").arg(parent, writers);
    }
    return QString();
}

} // namespace

QString FolderWriters::otherWriters(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("not a folder");
    const QString writers = writersOf(name, info);
    return writers.isEmpty() ? parentWriters(folder) : writers;
}

} // namespace Platform
