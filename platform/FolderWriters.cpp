#include "platform/FolderWriters.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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

} // namespace

QString FolderWriters::otherWriters(const QString &folder)
{
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("not a folder");
    if (isSomeoneElse(info.st_uid))
        return QStringLiteral("it belongs to user %1").arg(info.st_uid);
    if (info.st_mode & S_IWOTH)
        return QStringLiteral("others may write in it");
    if (!(info.st_mode & S_IWGRP))
        return QString();
    QString reason;
    const QStringList others = otherMembers(info.st_gid, &reason);
    if (!reason.isEmpty())
        return reason;
    if (others.isEmpty())
        return QString();
    return QStringLiteral("its group %1 may write in it and has other members: %2")
        .arg(info.st_gid)
        .arg(others.join(QStringLiteral(", ")));
}

} // namespace Platform
