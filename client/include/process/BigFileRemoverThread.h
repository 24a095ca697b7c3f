#pragma once

#include "utils/ObjectContext.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <vector>

// The process-wide thread that deletes queued files and empty folders, so that
// removing large files never blocks the thread that asks for it. Every 200 ms
// it takes what was queued and reports each path as removed or failed.
class BigFileRemoverThread final : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BigFileRemoverThread)

public:
    static BigFileRemoverThread *instance();
    ~BigFileRemoverThread() override;

    void add(const QString &path);
    // Queues the paths as one group, handled in this order: each only once
    // those before it are gone, so that a record naming files (put last)
    // never goes before them, however the client is ended. A path that
    // cannot be removed keeps the rest of its group, each reported with 2.
    void add(const QStringList &paths);
    // Queues those of the path's dead names that are files (no links).
    void addDeadNames(const QString &path);

    // The names a removal of the path ended by a kill may have left: its
    // ".DEAD" name, and the ".DEAD.DEAD" name that earlier versions gave
    // that one when they removed it again. Names that end in ".DEAD" are
    // removed as they stand.
    static QStringList deadNames(const QString &path);

signals:
    // Both come from the worker thread and carry the path as it was added.
    void removed(QString);
    // Code 1: the path did not exist; 2: it could be removed neither as a file
    // nor as an empty folder.
    void error(QString, int);

protected:
    void run() override;

private slots:
    void processQueue();

private:
    BigFileRemoverThread();
    int removePath(QString path);

    Logging::ObjectContext m_logContext;
    // Groups of paths, each a single path unless added together.
    std::vector<QStringList> m_queue;
    QMutex m_mutex;
};
