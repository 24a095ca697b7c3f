#include "platform/ReplacementBatch.h"

#include "platform/FileCreation.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

bool retried(int (*call)(int), int fd)
{
    int result;
    do {
        result = call(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

ReplacementBatch::~ReplacementBatch()
{
    putBack();
}

bool ReplacementBatch::hold(int folder, const QByteArray &folderKey, const QByteArray &temporaryName,
                            const QByteArray &name, qint64 bytes, int id)
{
    auto held = m_folders.constFind(folderKey);
    if (held == m_folders.constEnd()) {
        const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        struct stat status{};
        if (copy < 0 || ::fstat(copy, &status) != 0) {
            if (copy >= 0)
                ::close(copy);
            discardReplacement(folder, temporaryName);
            return false;
        }
        held = m_folders.insert(folderKey, copy);
        if (!m_fileSystems.contains(quint64(status.st_dev)))
            m_fileSystems.insert(quint64(status.st_dev), copy);
    }
    m_files.push_back({held.value(), folderKey, temporaryName, name, id});
    m_bytes += bytes;
    return true;
}

bool ReplacementBatch::commit()
{
    m_refusedId = -1;
    m_error = 0;
    if (m_files.empty()) {
        release();
        return true;
    }
    // The data first, of every file of the batch at once: a file renamed in
    // before its blocks are on disk can come back empty after a power cut.
    for (const int folder : qAsConst(m_fileSystems)) {
        if (!retried(::syncfs, folder)) {
            m_error = errno;
            discard();
            return false;
        }
    }
    const bool renamed = renameAll();
    // Then the names, again one sync per file system: a sync of each folder
    // would flush the disk's cache once per folder.
    bool synced = true;
    for (const int folder : qAsConst(m_fileSystems)) {
        if (!retried(::syncfs, folder) && synced) {
            synced = false;
            if (renamed)
                m_error = errno;
        }
    }
    // The old files stay aside until the whole change has ended, for a
    // later failure to put them back.
    if (renamed) {
        for (const Held &file : m_files)
            m_placed.push_back({file.folderKey, file.temporaryName, file.name, file.replaced});
    }
    m_files.clear();
    release();
    return renamed && synced;
}

void ReplacementBatch::finish()
{
    // The new names are on disk (each commit synced them): a power cut
    // before leaves the old files as left replacements.
    for (const Placed &file : m_placed) {
        if (file.replaced != Replaced::KeepingOld)
            continue;
        const int folder = m_openFolder(file.folderKey);
        if (folder >= 0)
            discardReplacement(folder, file.temporaryName);
    }
    m_placed.clear();
}

void ReplacementBatch::putBack()
{
    discard();
    // Backwards, as renameAll puts back a batch: a name replaced twice gets
    // its first file back last.
    while (!m_placed.empty()) {
        const Placed file = m_placed.back();
        m_placed.pop_back();
        const int folder = m_openFolder(file.folderKey);
        if (folder >= 0)
            undoReplacement(folder, file.temporaryName, file.name, file.replaced);
    }
}

bool ReplacementBatch::renameAll()
{
    size_t next = 0;
    for (; next < m_files.size(); ++next) {
        Held &file = m_files[next];
        file.replaced = replaceFile(file.folder, file.temporaryName, file.name);
        if (file.replaced == Replaced::Refused)
            break;
    }
    if (next == m_files.size())
        return true;
    // Kept before the put-back's own calls change it.
    m_error = errno;
    m_refusedId = m_files[next].id;
    for (size_t i = next; i < m_files.size(); ++i)
        discardReplacement(m_files[i].folder, m_files[i].temporaryName);
    // Backwards: a name the batch replaced twice gets its first file back
    // last.
    while (next-- > 0)
        undoReplacement(m_files[next].folder, m_files[next].temporaryName, m_files[next].name, m_files[next].replaced);
    return false;
}

void ReplacementBatch::discard()
{
    for (const Held &file : m_files)
        discardReplacement(file.folder, file.temporaryName);
    m_files.clear();
    release();
}

void ReplacementBatch::release()
{
    for (const int folder : qAsConst(m_folders))
        ::close(folder);
    m_folders.clear();
    m_fileSystems.clear();
    m_bytes = 0;
}

} // namespace Platform
