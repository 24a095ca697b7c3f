#include "platform/RuntimeFolder.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

QString configuredFolder()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR");
}

// The variable is the user's own choice and may name a link; the fallback in
// /tmp is a name anybody could have taken first.
bool followsLinks()
{
    return !configuredFolder().isEmpty();
}

} // namespace

QString RuntimeFolder::path()
{
    const QString configured = configuredFolder();
    if (!configured.isEmpty())
        return configured;
    return QStringLiteral("/tmp/vlx-%1").arg(geteuid());
}

RuntimeFolder::Status RuntimeFolder::check()
{
    return check(path(), followsLinks());
}

RuntimeFolder::Status RuntimeFolder::ensure()
{
    return ensure(path(), followsLinks());
}

RuntimeFolder::Status RuntimeFolder::check(const QString &folder, bool followLinks)
{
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
    // mkdir, not mkpath: the parent is the system's, and an existing folder is
    // only accepted after the check below.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return Status::Failed;
    return check(folder, followLinks);
}

} // namespace Platform
