#include "StagedInstaller.h"

#include "platform/FolderWriters.h"
#include "platform/ProgramNames.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

Logging::NamedLogger logger("StagedInstaller");

constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
// Qt reports the owner's bits twice, as the owner's and as the user's.
constexpr QFileDevice::Permissions kUserBits =
    QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;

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

StagedInstaller::StagedInstaller(const QString &installFolder)
    : m_folder(installFolder + QLatin1Char('/') + Platform::ProgramNames::updateSetup() + QStringLiteral(".staged"))
    , m_path(m_folder + QLatin1Char('/') + Platform::ProgramNames::updateSetup())
{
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
    return true;
}

void StagedInstaller::discard()
{
    QFile::remove(m_path);
}

bool StagedInstaller::ensurePrivateFolder()
{
    QFileInfo folder(m_folder);
    if (!folder.exists() && !folder.isSymLink()) {
        if (!QDir().mkdir(m_folder) || !QFile::setPermissions(m_folder, kOwnerOnly | kUserBits))
            return false;
        folder.refresh();
    }
    // Only the installation folder's owner may make entries in it (others
    // are refused by folderUsable): a folder of another owner was not made here.
    const QFileInfo parent(folder.absolutePath());
    return folder.isDir() && !folder.isSymLink() && folder.ownerId() == parent.ownerId()
           && (folder.permissions() & ~(kOwnerOnly | kUserBits)) == 0;
}
