#pragma once

#include "download/Download.h"
#include "utils/ObjectContext.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <libtorrent/fwd.hpp>

class TorrentEntry;

// A game downloaded over BitTorrent. The reference names the torrent file's
// digest and address ("name|DIGEST|url"); a saved copy of the torrent file
// with that digest is used in place of fetching it again. The torrent stays
// paused until the state machine starts it. A finished torrent has its files
// read again and checked against it (another program may have removed or
// cut one meanwhile); what is missing is fetched again, and the download is
// done once the files are whole and the session has confirmed the
// torrent's removal (files kept). A running torrent without a peer and
// without progress for the stall limit fails.
class DownloadTorrent final : public Download
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadTorrent)

public:
    DownloadTorrent(const QString &url, const QString &identifier);
    ~DownloadTorrent() override;

    // The folder of the identifier's torrent; empty when create is false and
    // it does not exist.
    static QString getDownloadDir(const QString &identifier, bool create);
    static QString getResumeFilename(const QString &identifier);
    // Queues the finished game's files other than its installer, and the
    // saved copy, on the file remover.
    static void deleteFiles(const QString &identifier);
    // Queues what a finished download left behind when the client ended
    // before its removal: the files the saved copy names, and the copy.
    // Without a copy, the torrent file of the reference names them.
    static void deleteCompletedFiles(const QString &identifier, const QString &reference);
    using Download::deleteFiles;

    Q_INVOKABLE Download::Type getDownloadType() override;
    // The torrent's own answer, for the page: its entry is not paused.
    Q_INVOKABLE bool isDownloading();
    Q_INVOKABLE float getP2PRatio() override;
    Q_INVOKABLE bool tryStart() override;
    Q_INVOKABLE bool tryPause() override;
    Q_INVOKABLE bool tryResume() override;

    bool isResumable() override;
    void releaseDownloadFile(bool bDeleteFile) override;

    // The entry in the torrent manager, 0 for none.
    qint64 torrentId() const { return m_iTorrentId; }

    // How long a running torrent may go without a peer and without a byte
    // before it fails; ten minutes unless set otherwise (tests shorten it).
    static void setStallLimit(qint64 milliseconds);

protected:
    void abortDownload() override;

private slots:
    void torrentAvailable();
    void updateProgress();
    void torrentGivenUp();
    void storageFailed(bool diskFull);

private:
    TorrentEntry *entry();
    // Has the manager fetch the torrent file.
    void fetchTorrent();
    // Resumes the torrent and the progress ticks; false without a torrent,
    // or failing the download when the torrent's files would not fit.
    bool runTorrent();
    void removeHandlerDownload();
    // Stops the torrent and fails the download, with the error text of the
    // key unless it is null. A failure found while the machine has no
    // transition for it (during construction, in "started" or "paused") is
    // kept for the next start or resume.
    void fail(const char *key);
    void reportFailure();
    // The key of a full disk, for a start or a resumption.
    const char *diskFullKey() const;
    // In "tryStart", "downloading" or "tryPause": downloadFailed() moves it.
    bool machineTakesFailure();
    void connectEntry(TorrentEntry *added);
    // The torrent counts as finished: false until a check of its files has
    // found every piece whole on disk.
    bool filesConfirmed(TorrentEntry *current, const lt::torrent_status &status);
    // Fails the download when the torrent has had neither a peer (web seeds
    // left out) nor a new byte for the stall limit.
    void watchForStall(TorrentEntry *current, const lt::torrent_status &status);
    void restartStallWatch();
    // Writes the saved copy again when something removed it: it names the
    // files for their removal after a kill.
    void keepSavedCopy(TorrentEntry *current);

    enum class Failure { None, Pending, Reported };

    Logging::ObjectContext m_logContext;
    qint64 m_iTorrentId = 0;
    QString m_strTorrentUrl;
    QString m_strTorrentHash;
    QTimer m_progressTimer;
    float m_fP2PRatio = 0;
    Failure m_failure = Failure::None;
    const char *m_failureKey = nullptr;
    // The user's text of the failure when it has words of its own.
    QString m_failureText;
    // The bytes held when the torrent last started or resumed.
    qint64 m_bytesAtRunStart = 0;
    // Continued from a saved copy or resumed: a failure then names the resumption.
    bool m_continued = false;
    // No usable saved copy: the torrent file is fetched at the first run.
    bool m_fetchWhenRun = false;
    // A check of the finished torrent's files is under way.
    bool m_checking = false;
    int m_filesChecks = 0;
    qint64 m_stallBytes = -1;
    QElapsedTimer m_stallClock;
};
