#include "setup/UnZipThread.h"

#include "platform/DiskSpace.h"
#include "setup/ZipReader.h"

#include <QFileInfo>

#include <cerrno>

UnZipThread::UnZipThread()
{
    setObjectName(QStringLiteral("UnZipThread"));
    // Queued calls to the object then run on the thread it starts.
    moveToThread(this);
}

UnZipThread::~UnZipThread()
{
    quit();
    wait();
}

void UnZipThread::setPaths(const QString &archivePath, const QString &destinationFolder)
{
    if (!archivePath.isEmpty())
        m_archivePath = archivePath;
    if (!destinationFolder.isEmpty())
        m_destinationFolder = destinationFolder;
}

void UnZipThread::run()
{
    if (unzip())
        emit done();
    else
        emit failed();
    QThread::run();
}

bool UnZipThread::unzip()
{
    if (m_archivePath.isEmpty() || m_destinationFolder.isEmpty())
        return false;
    m_archiveSize = QFileInfo(m_archivePath).size();
    m_entriesUnpacked = 0;
    m_bytesUnpacked = 0;
    ZipHandle zip = Zip::openFile(m_archivePath);
    if (!zip) {
        emit error(tr("could_not_open_zip_file_0s0").replace(QStringLiteral("0s0"), m_archivePath));
        return false;
    }
    const bool unpacked = unpackEntries(zip);
    const bool closed = Zip::close(zip) == Zip::Success;
    return unpacked && closed;
}

bool UnZipThread::unpackEntries(ZipReader *zip)
{
    if (Zip::setBaseDirectory(zip, m_destinationFolder) != Zip::Success) {
        emit error(tr("could_not_set_base_directory_for_unzip_0s0").replace(QStringLiteral("0s0"), m_destinationFolder));
        return false;
    }
    ZipEntryInfo entry;
    if (Zip::getEntry(zip, -1, &entry) != Zip::Success) {
        emit error(tr("could_not_get_first_zip_item"));
        return false;
    }
    m_entryCount = entry.index;
    emit started(m_entryCount, m_archiveSize);
    if (!checkArchive(zip) || !checkTargets(zip))
        return false;
    // Files are synced and renamed in batches, each batch's old files kept
    // aside until the patch ends: any failure puts every batch back, so that
    // a patch is applied whole or not at all.
    Zip::holdReplacements(zip);
    for (int i = 0; i < m_entryCount; ++i) {
        if (Zip::getEntry(zip, i, &entry) != Zip::Success) {
            Zip::putBackReplacements(zip);
            emit error(tr("could_not_get_zip_item") + QString::number(i));
            return false;
        }
        if (Zip::makeTargetWritable(zip, entry.name) != Zip::Success) {
            Zip::putBackReplacements(zip);
            emit error(tr("could_not_set_permission_on_file_0s0_to_writeable").replace(QStringLiteral("0s0"), entry.name));
            return false;
        }
        const ZipResult result = Zip::unzipToFile(zip, i, entry.name);
        if (result != Zip::Success) {
            const QString failing = failingEntry(zip, entry.name);
            const bool noSpace = isOutOfSpace(zip);
            Zip::putBackReplacements(zip);
            emit error(unzipFailure(failing, result, noSpace));
            return false;
        }
        ++m_entriesUnpacked;
        // Sizes are unsigned in the archive; entries of 2 GiB and more count
        // as what they are.
        m_bytesUnpacked += quint32(entry.packedSize);
        // The page shows a percentage: a step per percent of the entries and
        // the last one say as much as a step per entry, which flooded the
        // GUI thread with a queued signal per file of a large patch.
        if (m_entriesUnpacked == m_entryCount
            || qint64(m_entriesUnpacked) * 100 / m_entryCount != qint64(m_entriesUnpacked - 1) * 100 / m_entryCount)
            emit progress(m_entriesUnpacked, m_entryCount, m_bytesUnpacked, m_archiveSize);
    }
    const ZipResult committed = Zip::commitReplacements(zip);
    if (committed != Zip::Success) {
        emit error(unzipFailure(failingEntry(zip, entry.name), committed, isOutOfSpace(zip)));
        return false;
    }
    return true;
}

// A disk, or its inodes, that another program filled meanwhile, or the
// user's quota: the space check before the first write could not foresee it.
bool UnZipThread::isOutOfSpace(ZipReader *zip)
{
    int systemError = 0;
    return Zip::systemError(zip, &systemError) == Zip::Success && (systemError == ENOSPC || systemError == EDQUOT);
}

// A batch of renames names the entry it found refused, which may lie before
// the current one.
QString UnZipThread::failingEntry(ZipReader *zip, const QString &current)
{
    int refused = -1;
    ZipEntryInfo entry;
    if (Zip::refusedEntry(zip, &refused) == Zip::Success && refused >= 0
        && Zip::getEntry(zip, refused, &entry) == Zip::Success)
        return entry.name;
    return current;
}

QString UnZipThread::unzipFailure(const QString &entryName, ZipResult result, bool noSpace) const
{
    // The code first: digits never form the name's token.
    QString message = tr("could_not_unzip_0s0_error_code_1s1")
                          .replace(QStringLiteral("1s1"), QString::number(result))
                          .replace(QStringLiteral("0s0"), entryName);
    if (result == Zip::FlateError)
        message += QStringLiteral("ZR_FLATE");
    else if (noSpace)
        message += QLatin1Char(' ') + tr("could_not_write_the_file_no_space_left");
    else if (result == Zip::CannotOpenFile)
        message += QLatin1Char(' ') + tr("could_not_create_open_the_file_probably_readonly");
    return message;
}

// Before anything is written: an archive whose entries overlap, whose local
// headers differ from the central directory or whose names lead out of the
// destination is refused, and so is one whose declared contents do not fit
// the game folder's free space.
bool UnZipThread::checkArchive(ZipReader *zip)
{
    int badIndex = 0;
    quint64 unpackedTotal = 0;
    if (Zip::checkEntries(zip, &badIndex, &unpackedTotal) != Zip::Success) {
        emit error(tr("could_not_get_zip_item") + QString::number(badIndex));
        return false;
    }
    const Platform::DiskSpace space = Platform::userDiskSpace(m_destinationFolder);
    // A folder whose space cannot be told is left to fail at its writes.
    if (space.error == 0 && unpackedTotal > space.availableBytes) {
        emit error(tr("not_enough_space_to_unpack_0s0_bytes_1s1_free")
                       .replace(QStringLiteral("0s0"), QString::number(unpackedTotal))
                       .replace(QStringLiteral("1s1"), QString::number(space.availableBytes)));
        return false;
    }
    return true;
}

// Also before anything is written: an entry whose way into the destination
// meets a link (which the unpacking would refuse once there), whose place
// holds what no file can replace (a folder, a mount point, an immutable or
// append-only file, another user's file in a sticky folder) or lies in a
// folder that keeps its names (append-only, immutable), whose name would
// be too long for its replacement, or whose folder or file this user can
// neither write nor make writable fails the whole patch, as it would fail at
// its turn, while every old file is still as it was.
bool UnZipThread::checkTargets(ZipReader *zip)
{
    ZipEntryInfo entry;
    for (int i = 0; i < m_entryCount; ++i) {
        if (Zip::getEntry(zip, i, &entry) != Zip::Success) {
            emit error(tr("could_not_get_zip_item") + QString::number(i));
            return false;
        }
        const ZipResult result = Zip::checkTarget(zip, entry.name, entry.attributes & ZipAttribute::Directory);
        if (result == Zip::WriteFailed) {
            emit error(tr("could_not_set_permission_on_file_0s0_to_writeable").replace(QStringLiteral("0s0"), entry.name));
            return false;
        }
        if (result != Zip::Success) {
            emit error(unzipFailure(entry.name, result, false));
            return false;
        }
    }
    return true;
}
