#pragma once

#include "setup/ZipReader.h"

#include <QString>
#include <QThread>

// Unpacks one zip archive into one folder on a thread of its own, reporting
// the start, progress steps (one per entry, at most one per percent of the
// entries), errors and the end as signals.
// After done() or failed() the thread waits in its event loop until quit().
class UnZipThread final : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnZipThread)

public:
    UnZipThread();
    ~UnZipThread() override;

    // An empty argument keeps the earlier value. Call before start().
    void setPaths(const QString &archivePath, const QString &destinationFolder);
    // The worker: unpacks every entry in index order; false on any failure.
    bool unzip();

signals:
    // This overloads QThread::started(); connect with qOverload<int, qint64>.
    void started(int entryCount, qint64 archiveSize);
    // Bytes count the packed sizes of the entries unpacked so far.
    void progress(int entriesUnpacked, int entryCount, qint64 bytesUnpacked, qint64 archiveSize);
    void error(QString message);
    void failed();
    void done();

protected:
    void run() override;

private:
    bool unpackEntries(ZipReader *zip);
    bool checkArchive(ZipReader *zip);
    bool checkTargets(ZipReader *zip);
    static QString failingEntry(ZipReader *zip, const QString &current);
    static bool isOutOfSpace(ZipReader *zip);
    // `noSpace`: the disk or its inodes ran out.
    QString unzipFailure(const QString &entryName, ZipResult result, bool noSpace) const;

    QString m_destinationFolder;
    QString m_archivePath;
    int m_entryCount = 0;
    int m_entriesUnpacked = 0;
    qint64 m_archiveSize = 0;
    qint64 m_bytesUnpacked = 0;
};
