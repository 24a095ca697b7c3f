/*
 * Moves a downloaded installer into its own folder, copies it from there into a sealed copy and
 * runs that copy. stage settles who may use the folder, then moves the file, then has makeCopy
 * feed the copied bytes to the caller's digest. Its true result says only that the copy exists:
 * the caller has to ask the digest for a match before calling run. discard drops both the copy and
 * the staged file.
 */
#include "StagedInstaller.h"

#include "InstallerDigest.h"
#include "platform/FileAccess.h"
#include "platform/FolderWriters.h"
#include "platform/PrivateEntries.h"
#include "platform/ProgramNames.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

Logging::NamedLogger logger("StagedInstaller");

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString stagingFolder(const QString &installFolder)
{
    return installFolder + QLatin1Char('/') + Platform::ProgramNames::updateSetup() + QStringLiteral(".staged");
}

} // namespace

bool StagedInstaller::createDownload(const QString &download)
{
    if (Platform::PrivateEntries::createFile(download))
        return true;
    LOGN_ERROR(logger, "The update installer %1 cannot be made for this user alone: %2", download,
               systemError(errno));
    return false;
}

void StagedInstaller::removeLeftovers(const QString &installFolder)
{
    Platform::SealedCopy::removeLeftovers(stagingFolder(installFolder));
}

// m_path is built from m_folder, so m_folder has to stay declared first.
StagedInstaller::StagedInstaller(const QString &installFolder)
    : m_folder(stagingFolder(installFolder))
    , m_path(m_folder + QLatin1Char('/') + Platform::ProgramNames::updateSetup())
{
}

// Refusals before the move leave the download where it was. Pass a fresh digest on each attempt,
// as a copy that fails part way may already have added bytes.
bool StagedInstaller::stage(const QString &download, InstallerDigest &digest)
{
    // Only the installation folder's owner may make entries in it (others
    // are refused by installFolderRefusal): a folder of another owner was not made here.
    const uint owner = QFileInfo(QFileInfo(m_folder).absolutePath()).ownerId();
    if (!Platform::PrivateEntries::ensureFolder(m_folder, owner)) {
        LOGN_ERROR(logger, "Update refused: the folder %1 is not this user's alone: %2", m_folder, systemError(errno));
        return false;
    }
    // Asked once the folder exists, and before anything is moved into it.
    const QString writers = Platform::FolderWriters::otherWriters(m_folder);
    if (!writers.isEmpty()) {
        LOGN_ERROR(logger, "Update refused: other users may write in the folder %1: %2", m_folder, writers);
        return false;
    }
    // Qt's rename replaces nothing: what an earlier attempt left goes first,
    // a link as a link, never followed.
    if (QFile::exists(m_path) || QFileInfo(m_path).isSymLink())
        QFile::remove(m_path);
    // An old file that could not be removed surfaces here, since the rename then finds its name
    // taken.
    if (!QFile::rename(download, m_path)) {
        LOGN_ERROR(logger, "The update installer %1 cannot be moved to %2", download, m_folder);
        return false;
    }
    return makeCopy(digest);
}

Platform::ProgramEnd StagedInstaller::run(const std::vector<std::string> &arguments, long long waitMs)
{
    return m_copy.run(arguments, waitMs);
}

void StagedInstaller::discard()
{
    m_copy = Platform::SealedCopy();
    QFile::remove(m_path);
}

bool StagedInstaller::makeCopy(InstallerDigest &digest)
{
    int error = 0;
    const int staged = Platform::openRegularDescriptor(m_path.toStdString(), Platform::FileOpening::ReadUnlinked, &error);
    if (staged < 0) {
        LOGN_ERROR(logger, "The update installer %1 cannot be read: %2", m_path, systemError(error));
        return false;
    }
    m_copy = Platform::SealedCopy::make(
        staged, Platform::ProgramNames::updateSetup().toUtf8().constData(), m_folder, kMostInstallerBytes,
        [&digest](const char *data, std::size_t length) { digest.add(data, length); });
    // The descriptor is this method's to close, whether the copy came about or not.
    Platform::closeDescriptor(staged);
    if (m_copy.isValid())
        return true;
    // Logged before discard, which replaces m_copy and with it the problem text.
    LOGN_ERROR(logger, "Update refused: the update installer %1 cannot be copied for its check: %2", m_path,
               m_copy.problem());
    // Refused for good (too large, say): the folder is this user's alone here.
    discard();
    return false;
}
