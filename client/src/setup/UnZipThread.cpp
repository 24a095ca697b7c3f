#include "setup/UnZipThread.h"

#include "platform/DiskSpace.h"
#include "setup/ZipReader.h"

#include <QFile>
#include <QFileInfo>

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
    if (!checkArchive(zip))
        return false;
    for (int i = 0; i < m_entryCount; ++i) {
        if (Zip::getEntry(zip, i, &entry) != Zip::Success) {
            emit error(tr("could_not_get_zip_item") + QString::number(i));
            return false;
        }
        if (!makeWritable(entry.name)) {
            emit error(tr("could_not_set_permission_on_file_0s0_to_writeable").replace(QStringLiteral("0s0"), entry.name));
            return false;
        }
        const ZipResult result = Zip::unzipToFile(zip, i, entry.name);
        if (result != Zip::Success) {
            // The code first: digits never form the name's token.
            QString message = tr("could_not_unzip_0s0_error_code_1s1")
                                  .replace(QStringLiteral("1s1"), QString::number(result))
                                  .replace(QStringLiteral("0s0"), entry.name);
            if (result == Zip::FlateError)
                message += QStringLiteral("ZR_FLATE");
            else if (result == Zip::CannotOpenFile)
                message += QLatin1Char(' ') + tr("could_not_create_open_the_file_probably_readonly");
            emit error(message);
            return false;
        }
        ++m_entriesUnpacked;
        // Sizes are unsigned in the archive; entries of 2 GiB and more count
        // as what they are.
        m_bytesUnpacked += quint32(entry.packedSize);
        emit progress(m_entriesUnpacked, m_entryCount, m_bytesUnpacked, m_archiveSize);
    }
    return true;
}

// Before anything is written: an archive whose entries overlap or whose
// local headers differ from the central directory is refused, and so is one
// whose declared contents do not fit the game folder's free space.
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

// The unpacking replaces what is in the way and adds files and folders: a
// file or folder in the way that its owner may not write, and the folder the
// new ones go to (the nearest one on the way that exists), get their owner's
// write bit. A symbolic link is left alone: the reader never writes through
// one.
bool UnZipThread::makeWritable(const QString &entryName) const
{
    const QString path = m_destinationFolder + QLatin1Char('/') + QString(entryName).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!giveOwnerWrite(path))
        return false;
    QString folder = path.left(path.lastIndexOf(QLatin1Char('/')));
    while (folder.size() > m_destinationFolder.size() && !QFileInfo(folder).exists())
        folder.truncate(folder.lastIndexOf(QLatin1Char('/')));
    return giveOwnerWrite(folder);
}

bool UnZipThread::giveOwnerWrite(const QString &path)
{
    const QFileInfo target(path);
    if (target.isSymLink() || !target.exists())
        return true;
    const QFile::Permissions permissions = target.permissions();
    if (permissions & QFile::WriteOwner)
        return true;
    return QFile::setPermissions(path, permissions | QFile::WriteOwner);
}
