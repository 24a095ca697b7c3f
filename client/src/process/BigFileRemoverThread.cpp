#include "process/BigFileRemoverThread.h"

#include "platform/FileAccess.h"
#include "platform/FolderBelow.h"
#include "platform/FolderTree.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTimer>

#include <cerrno>

namespace {

constexpr int kTickIntervalMs = 200;

enum RemovalResult { Removed = 0, Missing = 1, NotRemovable = 2 };

// The name a path is moved to while it is removed.
const QLatin1String kDeadSuffix(".DEAD");

} // namespace

BigFileRemoverThread *BigFileRemoverThread::instance()
{
    static BigFileRemoverThread remover;
    return &remover;
}

BigFileRemoverThread::BigFileRemoverThread()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("BigFileRemoverThread");
    start();
}

BigFileRemoverThread::~BigFileRemoverThread()
{
    // The event loop sees the request only after a batch in hand is finished.
    quit();
    wait();
}

void BigFileRemoverThread::add(const QString &path)
{
    add(QStringList{path});
}

void BigFileRemoverThread::add(const QStringList &paths, const QString &root)
{
    Logging::ObjectNDC ndc(m_logContext);
    QMutexLocker lock(&m_mutex);
    m_queue.push_back({paths, root});
    for (const QString &path : paths)
        LOG_DEBUG("added file %1", path);
}

QStringList BigFileRemoverThread::deadNames(const QString &path)
{
    return {path + kDeadSuffix, path + kDeadSuffix + kDeadSuffix};
}

void BigFileRemoverThread::addDeadNames(const QString &path, const QString &root)
{
    Logging::ObjectNDC ndc(m_logContext);
    QByteArray name;
    int result = Removed;
    const int folder = openFolderOf(path, root, &name, &result);
    if (folder < 0)
        return;
    for (const QString &dead : deadNames(path)) {
        // Only files the remover moved: never a link, nor what it names.
        if (Platform::FolderTree::kindOf(folder, QFile::encodeName(QFileInfo(dead).fileName()))
            == Platform::FolderTree::Kind::File)
            add(QStringList{dead}, root);
    }
    Platform::closeDescriptor(folder);
}

void BigFileRemoverThread::run()
{
    Logging::ObjectNDC ndc(m_logContext);
    QTimer timer;
    timer.setInterval(kTickIntervalMs);
    // Direct, so that the queue is handled here although this object belongs
    // to the thread that created it.
    connect(&timer, &QTimer::timeout, this, &BigFileRemoverThread::processQueue,
            Qt::DirectConnection);
    timer.start();
    LOG_DEBUG("started");
    exec();
}

void BigFileRemoverThread::processQueue()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("processQueue");
    std::vector<Group> batch;
    {
        QMutexLocker lock(&m_mutex);
        LOG_DEBUG("processQueue size=%1", qint64(m_queue.size()));
        batch.swap(m_queue);
    }
    // Newest group first; a group in its own order.
    while (!batch.empty()) {
        const Group group = batch.back();
        batch.pop_back();
        QString keptBy;
        for (const QString &path : group.paths) {
            if (!keptBy.isEmpty()) {
                LOG_WARN("Kept %1: %2 is still there", path, keptBy);
                emit error(path, NotRemovable);
                continue;
            }
            const int result = removePath(path, group.root);
            if (result == Removed) {
                emit removed(path);
                continue;
            }
            if (result == NotRemovable)
                keptBy = path;
            emit error(path, result);
        }
    }
}

int BigFileRemoverThread::openFolderOf(const QString &path, const QString &root, QByteArray *name, int *result)
{
    const QFileInfo info(path);
    *name = QFile::encodeName(info.fileName());
    QString base = info.path();
    QString below;
    if (!root.isEmpty()) {
        below = QDir(root).relativeFilePath(base);
        if (below == QLatin1String("."))
            below.clear();
        if (QDir::isAbsolutePath(below) || below == QLatin1String("..") || below.startsWith(QLatin1String("../"))) {
            LOG_ERROR("Not removing %1: it does not lie below %2", path, root);
            *result = NotRemovable;
            return -1;
        }
        base = root;
    }
    const int folder = Platform::openFolderBelow(base, below);
    if (folder >= 0)
        return folder;
    // The caller's own folder missing, or no folder: nothing bears the path.
    if (errno == ENOENT || below.isEmpty()) {
        *result = Missing;
        return -1;
    }
    LOG_WARN("Not removing %1: a link or a file stands in place of a folder below %2 (%3)", path, root,
             qt_error_string(errno));
    *result = NotRemovable;
    return -1;
}

int BigFileRemoverThread::removePath(QString path, const QString &root)
{
    Logging::ObjectNDC ndc(m_logContext);
    QByteArray name;
    int result = Removed;
    const int folder = openFolderOf(path, root, &name, &result);
    if (folder < 0)
        return result;
    // A name the remover gave already is removed as it stands: a kill in
    // a later pass must not leave it under yet another name.
    const QByteArray deadName = name + QByteArray(kDeadSuffix.data(), kDeadSuffix.size());
    if (!Platform::existsIn(folder, name)) {
        result = Missing;
    } else {
        if (!path.endsWith(kDeadSuffix) && Platform::renameIn(folder, name, deadName)) {
            name = deadName;
            path += kDeadSuffix;
        }
        LOG_TRACE("Removing file %1", path);
        // Only an empty folder: its contents are never removed.
        if (Platform::removeIn(folder, name)) {
            LOG_TRACE("Removed file or directory %1", path);
        } else if (errno == ENOENT) {
            // Removed by another meanwhile (a patch check sweeps the
            // download folder too): gone, as if it had been missing.
            LOG_DEBUG("%1 was removed meanwhile", path);
            result = Missing;
        } else {
            LOG_DEBUG("Failed to remove file %1", path);
            LOG_ERROR("Failed to remove directory %1", path);
            result = NotRemovable;
        }
    }
    Platform::closeDescriptor(folder);
    return result;
}
