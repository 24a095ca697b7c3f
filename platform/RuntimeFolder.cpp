#include "platform/RuntimeFolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

QString configuredFolder()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR");
}

QString homeFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return home;
    const passwd *entry = ::getpwuid(geteuid());
    return entry && entry->pw_dir ? QFile::decodeName(entry->pw_dir) : QString();
}

// The user's own cache folder: nobody else can create names in it first, as
// anybody can in /tmp.
QString cacheFolder()
{
    const QString configured = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!configured.isEmpty())
        return QDir::cleanPath(configured);
    const QString home = homeFolder();
    return home.isEmpty() ? QString() : QDir::cleanPath(home) + QStringLiteral("/.cache");
}

// The variable is the user's own choice and may name a link; the fallback is
// only taken as the folder it is.
bool followsLinks()
{
    return !configuredFolder().isEmpty();
}

QString octal(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// The folder's status; `reason` says why it is not ready.
RuntimeFolder::Status examine(const QString &folder, bool followLinks, QString *reason)
{
    if (folder.isEmpty()) {
        *reason = QStringLiteral("no folder: neither XDG_RUNTIME_DIR nor a home folder is known");
        return RuntimeFolder::Status::Failed;
    }
    const QByteArray encoded = QFile::encodeName(folder);
    struct stat info {};
    const int rc = followLinks ? ::stat(encoded.constData(), &info)
                               : ::lstat(encoded.constData(), &info);
    if (rc != 0) {
        const int error = errno;
        *reason = QString::fromLocal8Bit(std::strerror(error));
        return error == ENOENT ? RuntimeFolder::Status::Missing : RuntimeFolder::Status::Failed;
    }
    if (!S_ISDIR(info.st_mode))
        *reason = QStringLiteral("not a folder");
    else if (info.st_uid != geteuid())
        *reason = QStringLiteral("belongs to user %1").arg(info.st_uid);
    else if ((info.st_mode & 077) != 0)
        *reason = QStringLiteral("open to group or others (mode %1)").arg(octal(info.st_mode));
    else
        return RuntimeFolder::Status::Ready;
    return RuntimeFolder::Status::Refused;
}

} // namespace

QString RuntimeFolder::path()
{
    const QString configured = configuredFolder();
    if (!configured.isEmpty())
        return configured;
    const QString cache = cacheFolder();
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/vlx-runtime-%1").arg(geteuid());
}

RuntimeFolder::Status RuntimeFolder::check()
{
    return check(path(), followsLinks());
}

RuntimeFolder::Status RuntimeFolder::ensure()
{
    if (configuredFolder().isEmpty())
        userCacheFolder();
    return ensure(path(), followsLinks());
}

QString RuntimeFolder::userCacheFolder()
{
    const QString folder = cacheFolder();
    // The cache folder itself may not be there yet in a new account.
    if (!folder.isEmpty())
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return folder;
}

QString RuntimeFolder::problem()
{
    QString reason;
    return examine(path(), followsLinks(), &reason) == Status::Ready ? QString() : reason;
}

RuntimeFolder::Status RuntimeFolder::check(const QString &folder, bool followLinks)
{
    QString reason;
    return examine(folder, followLinks, &reason);
}

QString RuntimeFolder::problem(const QString &folder, bool followLinks)
{
    QString reason;
    return examine(folder, followLinks, &reason) == Status::Ready ? QString() : reason;
}

RuntimeFolder::Status RuntimeFolder::ensure(const QString &folder, bool followLinks)
{
    if (folder.isEmpty())
        return Status::Failed;
    // mkdir, not mkpath: the parent is the system's or the user's, and an
    // existing folder is only accepted after the check below.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return Status::Failed;
    return check(folder, followLinks);
}

} // namespace Platform
