#include "StagedInstaller.h"

#include "platform/FolderWriters.h"
#include "platform/ProgramNames.h"
#include "platform/SealedCopy.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

Logging::NamedLogger logger("StagedInstaller");

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Takes the ACLs off an open file or folder and leaves its owner alone with
// `mode`: a file or folder made in a folder with a default ACL takes that
// ACL's entries, whatever mode was asked for.
bool keepPrivate(int fd, mode_t mode)
{
    for (const char *acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
        if (::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != ENOTDIR)
            return false;
    }
    return ::fchmod(fd, mode) == 0;
}

} // namespace

bool StagedInstaller::folderUsable(const QString &installFolder)
{
    const QString otherWriters = Platform::FolderWriters::otherWriters(installFolder);
    if (otherWriters.isEmpty())
        return true;
    LOGN_ERROR(logger, "Update refused: the installation folder %1 is no folder or other users may write in it: %2",
               installFolder, otherWriters);
    return false;
}

bool StagedInstaller::createDownload(const QString &download)
{
    const int fd = ::open(QFile::encodeName(download).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || !keepPrivate(fd, 0600)) {
        LOGN_ERROR(logger, "The update installer %1 cannot be made for this user alone: %2", download, systemError());
        if (fd >= 0) {
            ::close(fd);
            QFile::remove(download);
        }
        return false;
    }
    ::close(fd);
    return true;
}

StagedInstaller::StagedInstaller(const QString &installFolder)
    : m_folder(installFolder + QLatin1Char('/') + Platform::ProgramNames::updateSetup() + QStringLiteral(".staged"))
    , m_path(m_folder + QLatin1Char('/') + Platform::ProgramNames::updateSetup())
{
}

StagedInstaller::~StagedInstaller()
{
    if (m_copy >= 0)
        ::close(m_copy);
}

bool StagedInstaller::stage(const QString &download)
{
    if (!ensurePrivateFolder()) {
        LOGN_ERROR(logger, "Update refused: the folder %1 is not this user's alone", m_folder);
        return false;
    }
    // Qt's rename replaces nothing: what an earlier attempt left goes first,
    // a link as a link, never followed.
    if (QFile::exists(m_path) || QFileInfo(m_path).isSymLink())
        QFile::remove(m_path);
    if (!QFile::rename(download, m_path)) {
        LOGN_ERROR(logger, "The update installer %1 cannot be moved to %2", download, m_folder);
        return false;
    }
    return makeCopy();
}

void StagedInstaller::discard()
{
    QFile::remove(m_path);
}

bool StagedInstaller::ensurePrivateFolder()
{
    QFileInfo folder(m_folder);
    if (!folder.exists() && !folder.isSymLink()) {
        if (!QDir().mkdir(m_folder))
            return false;
        folder.refresh();
    }
    // Only the installation folder's owner may make entries in it (others
    // are refused by folderUsable): a folder of another owner was not made here.
    const int fd = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    const bool ours = ::fstat(fd, &info) == 0 && info.st_uid == QFileInfo(folder.absolutePath()).ownerId()
                      && keepPrivate(fd, 0700);
    ::close(fd);
    if (!ours)
        return false;
    const QString writers = Platform::FolderWriters::otherWriters(m_folder);
    if (!writers.isEmpty())
        LOGN_ERROR(logger, "Other users may write in the folder %1: %2", m_folder, writers);
    return writers.isEmpty();
}

bool StagedInstaller::makeCopy()
{
    const int staged = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (staged < 0 || ::fstat(staged, &info) != 0 || !S_ISREG(info.st_mode)) {
        LOGN_ERROR(logger, "The update installer %1 cannot be read: %2", m_path,
                   staged < 0 ? systemError() : QStringLiteral("not a regular file"));
        if (staged >= 0)
            ::close(staged);
        return false;
    }
    m_copy = Platform::sealedCopy(staged, Platform::ProgramNames::updateSetup().toUtf8().constData());
    if (m_copy < 0)
        LOGN_ERROR(logger, "The update installer %1 cannot be copied for its check: %2", m_path, systemError());
    ::close(staged);
    return m_copy >= 0;
}
