#pragma once

#include "records/StringMultimap.h"
#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>

#include <functional>
#include <map>
#include <memory>

class TorrentEntry;

// The client's one BitTorrent session, created by the first torrent download
// and never deleted, with the registry of its torrents by id, the 200 ms
// alert and statistics passes and the files each download leaves to delete.
class TorrentManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TorrentManager)

public:
    using RemoveHandler = std::function<void()>;

    // Polls of the wait for listening; past them the session counts as not
    // listening, as when it reports that it cannot listen.
    static constexpr int kListenPolls = 25;

    static TorrentManager *instance();
    ~TorrentManager() override;

    lt::session &session();

    // Every addition answers the new entry's id, or 0 when it was refused.
    qint64 addFromHttp(const QString &downloadDir, const QByteArray &url, const QByteArray &hash);
    qint64 addFromFile(const QString &downloadDir, const QString &path, const QByteArray &hash);
    qint64 addFromData(const QString &downloadDir, const QByteArray &data, const QByteArray &hash);
    // Null, with an ERROR line, when the id is not registered.
    TorrentEntry *findEntry(qint64 id);
    // The handler runs in the alert pass that sees the session confirm the
    // removal and the torrent's last writes reach its files; the downloaded
    // files stay. An entry without a torrent (still fetching, or given up)
    // goes at once and its handler never runs.
    void removeTorrent(qint64 id, RemoveHandler handler);

    void addDeletionFile(const QString &identifier, const QString &path);
    QStringList deletionFiles(const QString &identifier) const { return m_mapDeletionFiles.value(identifier); }
    // Hands the identifier's files to the file remover, last added first,
    // and then the paths of `after`, as one group: those go only once the
    // files are gone.
    void deleteFiles(const QString &identifier, const QStringList &after = {});
    // Whether the session still holds the torrent for an entry on its way out.
    bool leaving(const lt::info_hash_t &hashes) const;
    // Logs a notice of the session at the level it calls for (none for most).
    void logAlert(const lt::alert *alert);

private slots:
    void processAlerts();
    void logStats();
    void settingsUpdated(QString key, QString value);

private:
    TorrentManager();
    // Empty when the session listens; otherwise why it does not.
    QString waitUntilListening();
    void processAlert(const lt::alert *alert);
    // Hands a file error of the session to the entry of its torrent.
    void reportFileError(const lt::file_error_alert &alert);
    // Handed to the torrent's entry, which logs it and may ask the web seed again.
    void reportWebSeedFailure(const lt::url_seed_alert &alert);
    // The entry whose torrent the handle is, in the session or gone from it; none when no entry has it.
    std::shared_ptr<TorrentEntry> entryHolding(const lt::torrent_handle &handle) const;
    // Runs the handler of an entry whose removal is complete, and erases it.
    void completeRemoval(qint64 id);
    // Whether the torrent's failure has been told, or its download is over.
    bool failureTold(const lt::torrent_handle &handle) const;
    // Adds the first entry that waits for the torrent to leave the session.
    void admitWaiting(const lt::info_hash_t &hashes);
    void applyLocalPeerLimits(int download, int upload);

    Logging::ObjectContext m_logContext;
    StringMultimap m_p2pSettings;
    std::unique_ptr<lt::session> m_session;
    std::map<qint64, std::shared_ptr<TorrentEntry>> m_mapEntries;
    QTimer m_timer;
    QMap<QString, QStringList> m_mapDeletionFiles;
    qint64 m_lastId = 0;
};
