#pragma once

#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class FileFetcherHttp;
class WebSeedRetry;
struct ClosedConnectionBytes;

// One torrent of the client's session: it fetches the torrent file (or is
// handed its bytes), checks its digest, adds it to the session and keeps the
// handle, the file list and the bytes received per connection. Owned by the
// TorrentManager's registry.
class TorrentEntry final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentEntry)

public:
    using PeerId = std::array<char, 20>;

    // Starts fetching the torrent file at once; its digest must equal hash.
    TorrentEntry(const QString &savePath, const QString &url, const QByteArray &hash);
    // Adds the bytes to the session at once; the caller has checked them.
    // While an earlier entry of the same torrent is leaving the session, the
    // torrent is added once the manager admits it.
    TorrentEntry(const QString &savePath, const QByteArray &data, const QByteArray &hash);
    ~TorrentEntry() override;

    // The folder the torrent's files are written to, fixed when it was added.
    QString savePath() const { return m_strSavePath; }

    // The files a torrent file names, as paths below its save folder; none
    // for data that is no torrent file.
    static QStringList fileNames(const QByteArray &torrentData);

    void pause();
    // False, the torrent staying paused, when the free space of its folder
    // does not hold what its files still lack; an entry still fetching
    // checks once its torrent is there (storageFailed()).
    bool resume();
    bool isPaused() const;
    bool isFetching() const;
    // Received over the torrent's connections, open or closed, as the last
    // statistics pass found.
    quint64 getWebSeedBytes() const;
    quint64 getPeerBytes() const;
    // The peers connected at the last statistics pass, web seeds and
    // connections still being made left out.
    int peerConnections() const { return m_peerConnections; }
    // What pieces fetched from the web seeds outside the session have
    // received so far.
    quint64 webSeedFetchedBytes() const;
    // The manager's removal has begun: the session still holds the torrent
    // until it confirms, but nothing more is asked of it.
    void requestRemoval();
    // The statistics pass of the manager: bytes per connection, logged per
    // peer; web seeds that answered an error are put back once their wait is over.
    void logEntryStats();
    // The session's report that one of the torrent's web seeds failed.
    void webSeedFailed(const lt::url_seed_alert &alert);
    // The session could not write or read the torrent's files: the torrent
    // is paused, its files stay as they are. Reported once until resumed:
    // every write queued meanwhile fails alike.
    void reportStorageFailure(bool diskFull);
    bool storageFailureReported() const { return m_storageFailureReported; }
    // Reads every file of the torrent again and counts only the pieces
    // found whole; the torrent then fetches what is missing.
    void recheck();
    // Its download failed: it waits to be removed, and a new download of
    // the same torrent takes its place once it has left the session.
    void retire() { m_retired = true; }
    bool isRetired() const { return m_retired; }
    // Whether the handle is this entry's torrent, in the session or gone from it.
    bool holds(const lt::torrent_handle &handle) const;
    // Leaving the session, or about to: the session still holds the torrent.
    bool isLeaving() const { return m_removalRequested || m_retired; }
    bool isWaitingForRemoval() const { return m_waitingForRemoval; }
    // The earlier entry of the same torrent has left the session: the
    // torrent is added now, paused or running as asked meanwhile.
    void admit();

    qint64 m_iId = 0;
    // In the torrent's own file order: which file is the installer depends on it.
    QStringList m_setFiles;
    QByteArray m_strTorrentData;
    lt::torrent_handle m_handle;
    // The torrent the handle stands for, kept so that a removal notice finds
    // its entry after the torrent itself has gone.
    lt::info_hash_t m_infoHashes;
    std::function<void()> m_removeHandler = [] {};
    // Set by the manager's removal, which completes once the session has
    // confirmed it and the flush asked for with it is done.
    bool m_removalRequested = false;
    bool m_removalConfirmed = false;
    bool m_filesFlushed = false;
    // The connections open at the last statistics pass; those of one peer
    // id (every web seed has none) add up.
    std::map<PeerId, quint64> m_mapWebSeedBytes;
    std::map<PeerId, quint64> m_mapPeerBytes;

public:
    // Why the torrent file could not be fetched, once the attempts have
    // ended without it; empty otherwise.
    QString fetchFailure() const { return m_fetchFailure; }
    // The user's text for the last attempt's failure; empty when it had none.
    QString fetchFailureText() const { return m_fetchFailureText; }
    // The server's HTTP status that ended the last attempt; 0 for none.
    int fetchFailureStatus() const { return m_fetchFailureStatus; }

signals:
    void dataAvailable();
    void failed();
    void storageFailed(bool diskFull);

private slots:
    void fetcherDone(QByteArray data);
    void fetcherError(QString message);
    void fetcherFailed();

private:
    void startFetch();
    // The next attempt after a pause, or the failure after the last one;
    // `reason` is why the attempt failed.
    void retryFetch(const QString &reason);
    // False when the session refuses the bytes (unreadable, a duplicate).
    bool addToSession(const QByteArray &data);
    // Adds the read torrent to the session; `fits` false when it was added
    // paused for want of room.
    bool joinSession(bool *fits);
    bool fitsOnDisk(const lt::torrent_info &info);
    void dropFetcher();
    bool inSession() const;
    // False, with an ERROR line, when the session cannot tell.
    bool connectedPeers(std::vector<lt::peer_info> &peers);
    // Takes the open connections into the byte maps, with what the closed
    // ones received; false, with an ERROR line, when the session cannot tell.
    bool countReceivedBytes(std::vector<lt::peer_info> &peers);
    // The peers this side called, noted as a pause ends their connections,
    // and called again on the resume.
    void rememberDialledPeers();
    void callDialledPeersAgain();

    Logging::ObjectContext m_logContext;
    QString m_strSavePath;
    QString m_strUrl;
    QByteArray m_strHash;
    bool m_bPaused = false;
    bool m_storageFailureReported = false;
    bool m_retired = false;
    bool m_waitingForRemoval = false;
    FileFetcherHttp *m_pFetcher = nullptr;
    qint16 m_iFetchAttempts = 0;
    QString m_fetchFailure;
    QString m_fetchFailureText;
    int m_fetchFailureStatus = 0;
    // Runs the next attempt; stops with the entry.
    QTimer m_retryTimer;
    // The torrent in the session, once added.
    std::shared_ptr<lt::torrent_info> m_info;
    std::vector<lt::tcp::endpoint> m_dialledPeers;
    // Counted by the session as each connection of the torrent closes: one
    // that closes between two statistics passes is not in the next one.
    std::shared_ptr<ClosedConnectionBytes> m_closedConnections;
    // Taken from it at the last statistics pass.
    quint64 m_closedWebSeedBytes = 0;
    quint64 m_closedPeerBytes = 0;
    // Open connections at the last statistics pass.
    int m_webSeedConnections = 0;
    int m_peerConnections = 0;
    // Once the torrent is in the session.
    std::unique_ptr<WebSeedRetry> m_webSeedRetry;
};
