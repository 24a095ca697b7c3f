#include "process/BigFileRemoverThread.h"

#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTimer>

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

void BigFileRemoverThread::add(const QStringList &paths)
{
    Logging::ObjectNDC ndc(m_logContext);
    QMutexLocker lock(&m_mutex);
    m_queue.push_back(paths);
    for (const QString &path : paths)
        LOG_DEBUG("added file %1", path);
}

QStringList BigFileRemoverThread::deadNames(const QString &path)
{
    return {path + kDeadSuffix, path + kDeadSuffix + kDeadSuffix};
}

void BigFileRemoverThread::addDeadNames(const QString &path)
{
    for (const QString &name : deadNames(path)) {
        // Only files the remover moved: never a link, nor what it names.
        const QFileInfo info(name);
        if (info.isFile() && !info.isSymLink())
            add(name);
    }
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
    std::vector<QStringList> batch;
    {
        QMutexLocker lock(&m_mutex);
        LOG_DEBUG("processQueue size=%1", qint64(m_queue.size()));
        batch.swap(m_queue);
    }
    // Newest group first; a group in its own order.
    while (!batch.empty()) {
        const QStringList group = batch.back();
        batch.pop_back();
        QString keptBy;
        for (const QString &path : group) {
            if (!keptBy.isEmpty()) {
                LOG_WARN("Kept %1: %2 is still there", path, keptBy);
                emit error(path, NotRemovable);
                continue;
            }
            const int result = removePath(path);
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

int BigFileRemoverThread::removePath(QString path)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!QFile::exists(path))
        return Missing;
    // A name the remover gave already is removed as it stands: a kill in
    // a later pass must not leave it under yet another name.
    const QString deadPath = path + kDeadSuffix;
    if (!path.endsWith(kDeadSuffix) && QFile::rename(path, deadPath))
        path = deadPath;
    LOG_TRACE("Removing file %1", path);
    if (!QFile::remove(path) && !QDir(path).remove(path)) {
        LOG_DEBUG("Failed to remove file %1", path);
        LOG_TRACE("Attempting to remove directory %1", path);
        // Only an empty folder: its contents are never removed.
        if (!QDir().rmdir(path)) {
            LOG_ERROR("Failed to remove directory %1", path);
            return NotRemovable;
        }
    }
    LOG_TRACE("Removed file or directory %1", path);
    return Removed;
}
