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
    // With a `root`, every path lies below it and no folder between the two
    // is followed through a link: a link in place of one removes nothing
    // (reported with 2). Without, only the path's last name is not followed.
    void add(const QStringList &paths, const QString &root = QString());
    // Queues those of the path's dead names that are files (no links), the
    // path lying below `root` as for add.
    void addDeadNames(const QString &path, const QString &root);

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
    // Paths added together, with the folder no link is followed below.
    struct Group
    {
        QStringList paths;
        QString root;
    };

    BigFileRemoverThread();
    int removePath(QString path, const QString &root);
    // The descriptor of the path's folder opened below `root` (below the
    // path's own folder when empty), and the path's name in it; -1 with the
    // result to report when the path cannot be reached.
    int openFolderOf(const QString &path, const QString &root, QByteArray *name, int *result);

    Logging::ObjectContext m_logContext;
    // Groups of paths, each a single path unless added together.
    std::vector<Group> m_queue;
    QMutex m_mutex;
};
