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
    discard();
}

bool ReplacementBatch::hold(int folder, const QByteArray &folderKey, const QByteArray &temporaryName,
                            const QByteArray &name, qint64 bytes)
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
    m_files.push_back({held.value(), temporaryName, name});
    m_bytes += bytes;
    return true;
}

bool ReplacementBatch::commit()
{
    if (m_files.empty()) {
        release();
        return true;
    }
    // The data first, of every file of the batch at once: a file renamed in
    // before its blocks are on disk can come back empty after a power cut.
    for (const int folder : qAsConst(m_fileSystems)) {
        if (!retried(::syncfs, folder)) {
            discard();
            return false;
        }
    }
    bool renamed = true;
    for (Held &file : m_files) {
        if (renamed)
            renamed = replaceFile(file.folder, file.temporaryName, file.name);
        if (!renamed)
            discardReplacement(file.folder, file.temporaryName);
    }
    // Then the names, again one sync per file system: a sync of each folder
    // would flush the disk's cache once per folder.
    bool synced = true;
    for (const int folder : qAsConst(m_fileSystems))
        synced = retried(::syncfs, folder) && synced;
    m_files.clear();
    release();
    return renamed && synced;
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
