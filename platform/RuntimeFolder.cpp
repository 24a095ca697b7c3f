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
    // The cache folder itself may not be there yet in a new account.
    if (configuredFolder().isEmpty() && !cacheFolder().isEmpty())
        ::mkdir(QFile::encodeName(cacheFolder()).constData(), 0700);
    return ensure(path(), followsLinks());
}

QString RuntimeFolder::problem()
{
    const QString folder = path();
    if (folder.isEmpty())
        return QStringLiteral("no folder: neither XDG_RUNTIME_DIR nor a home folder is known");
    const QByteArray encoded = QFile::encodeName(folder);
    struct stat info {};
    const int rc = followsLinks() ? ::stat(encoded.constData(), &info) : ::lstat(encoded.constData(), &info);
    if (rc != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("not a folder");
    if (info.st_uid != geteuid())
        return QStringLiteral("belongs to user %1").arg(info.st_uid);
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("open to group or others (mode %1)").arg(octal(info.st_mode));
    return QString();
}

RuntimeFolder::Status RuntimeFolder::check(const QString &folder, bool followLinks)
{
    if (folder.isEmpty())
        return Status::Failed;
    const QByteArray encoded = QFile::encodeName(folder);
    struct stat info {};
    const int rc = followLinks ? ::stat(encoded.constData(), &info)
                               : ::lstat(encoded.constData(), &info);
    if (rc != 0)
        return errno == ENOENT ? Status::Missing : Status::Failed;
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
        return Status::Refused;
    return Status::Ready;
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
