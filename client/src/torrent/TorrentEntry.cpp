#include "torrent/TorrentEntry.h"

#include "core/Hasher.h"
#include "network/FileFetcherHttp.h"
#include "platform/DiskSpace.h"
#include "torrent/TorrentManager.h"
#include "torrent/WebSeedRetry.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QPointer>

#include <gcrypt.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

// Written on the session's thread, read by the statistics pass.
struct ClosedConnectionBytes
{
    struct Totals
    {
        quint64 connections = 0;
        quint64 webSeedBytes = 0;
        quint64 peerBytes = 0;
    };

    Totals read()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return totals;
    }

    std::mutex mutex;
    Totals totals;
};

namespace {

constexpr qint16 kFetchAttempts = 3;
// The pause before the second attempt; each later one waits twice as long.
constexpr int kFirstRetryPauseMs = 1000;

quint64 sum(const std::map<TorrentEntry::PeerId, quint64> &bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), quint64(0),
                           [](quint64 total, const auto &entry) { return total + entry.second; });
}

// The torrent's files as paths below its save folder.
QStringList filesOf(const lt::torrent_info &info)
{
    QStringList files;
    const lt::file_storage &storage = info.files();
    for (const lt::file_index_t index : storage.file_range()) {
        // Padding is no file on disk.
        if (storage.pad_file_at(index))
            continue;
        files.append(QString::fromStdString(storage.file_path(index)));
    }
    return files;
}

// What the torrent's files still lack on disk: the bytes its download adds
// to the file system. Blocks a file holds already count as there, so a
// resumed download needs only the rest.
quint64 missingBytes(const lt::torrent_info &info, const QString &savePath)
{
    quint64 missing = 0;
    const lt::file_storage &storage = info.files();
    for (const lt::file_index_t index : storage.file_range()) {
        if (storage.pad_file_at(index))
            continue;
        const quint64 size = quint64(storage.file_size(index));
        const quint64 held = Platform::fileDiskUsage(savePath + QLatin1Char('/')
                                                     + QString::fromStdString(storage.file_path(index)));
        missing += size - qMin(size, held);
    }
    return missing;
}

// Counts the blocks a connection delivers and adds them, as the session ends
// the connection, to the torrent's closed connections. Nothing is asked of the
// connection as it closes: one the session drops while attaching it (a second
// one from an address, say) has no peer entry or torrent to answer from.
class ClosedConnectionCounter final : public lt::peer_plugin
{
public:
    // webSeedTorrent: the torrent, for a web seed's connection; none for a peer's.
    ClosedConnectionCounter(std::shared_ptr<const lt::torrent_info> webSeedTorrent,
                            std::shared_ptr<ClosedConnectionBytes> closed)
        : m_webSeedTorrent(std::move(webSeedTorrent)), m_closed(std::move(closed))
    {
    }

    bool on_piece(const lt::peer_request &piece, lt::span<const char>) override
    {
        m_received += m_webSeedTorrent ? fetchedBytes(piece) : quint64(piece.length);
        return false;
    }

    void on_disconnect(const lt::error_code &) override
    {
        std::lock_guard<std::mutex> lock(m_closed->mutex);
        ClosedConnectionBytes::Totals &totals = m_closed->totals;
        ++totals.connections;
        (m_webSeedTorrent ? totals.webSeedBytes : totals.peerBytes) += m_received;
    }

private:
    // A web seed fetches no pad file: the session makes up its zeros, which
    // the server never sent.
    quint64 fetchedBytes(const lt::peer_request &piece) const
    {
        const lt::file_storage &files = m_webSeedTorrent->files();
        quint64 bytes = 0;
        for (const lt::file_slice &slice : files.map_block(piece.piece, piece.start, piece.length)) {
            if (!files.pad_file_at(slice.file_index))
                bytes += quint64(slice.size);
        }
        return bytes;
    }

    const std::shared_ptr<const lt::torrent_info> m_webSeedTorrent;
    std::shared_ptr<ClosedConnectionBytes> m_closed;
    // Only the session's thread touches it.
    quint64 m_received = 0;
};

// Puts a counter on each connection of one torrent, web seeds among them.
class TorrentConnectionCounter final : public lt::torrent_plugin
{
public:
    TorrentConnectionCounter(std::shared_ptr<const lt::torrent_info> torrent,
                             std::shared_ptr<ClosedConnectionBytes> closed)
        : m_torrent(std::move(torrent)), m_closed(std::move(closed))
    {
    }

    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &connection) override
    {
        // A web seed's connection is the kind the statistics pass counts as one.
        const bool webSeed = connection.type() == lt::connection_type::url_seed;
        return std::make_shared<ClosedConnectionCounter>(webSeed ? m_torrent : nullptr, m_closed);
    }

private:
    const std::shared_ptr<const lt::torrent_info> m_torrent;
    std::shared_ptr<ClosedConnectionBytes> m_closed;
};

// "2 of 3" for the second attempt.
QString attemptText(int attempt)
{
    return QStringLiteral("%1 of %2").arg(attempt).arg(kFetchAttempts);
}

} // namespace

TorrentEntry::TorrentEntry(const QString &savePath, const QString &url, const QByteArray &hash)
    : m_strSavePath(savePath), m_strUrl(url), m_strHash(hash)
{
    Logging::ObjectNDC ndc(m_logContext);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        Logging::ObjectNDC retryNdc(m_logContext);
        startFetch();
    });
    startFetch();
}

TorrentEntry::TorrentEntry(const QString &savePath, const QByteArray &data, const QByteArray &hash)
    : m_strSavePath(savePath), m_strHash(hash)
{
    Logging::ObjectNDC ndc(m_logContext);
    addToSession(data);
}

TorrentEntry::~TorrentEntry()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_pFetcher) {
        LOG_TRACE("Deleting fetcher");
        dropFetcher();
        LOG_TRACE("Deleted fetcher");
    }
}

void TorrentEntry::startFetch()
{
    LOG_TRACE("Initialising fetcher for URL %1", m_strUrl);
    ++m_iFetchAttempts;
    // The box gives the last attempt's reason: one that failed otherwise (a
    // file with another digest) has none from an attempt before it.
    m_fetchFailureText.clear();
    m_fetchFailureStatus = 0;
    m_pFetcher = new FileFetcherHttp(this);
    // Each attempt's failure is told here, with its reason.
    m_pFetcher->setAttemptsRetried(true);
    connect(m_pFetcher, &FileFetcherHttp::done, this, &TorrentEntry::fetcherDone);
    connect(m_pFetcher, &FileFetcherHttp::error, this, &TorrentEntry::fetcherError);
    connect(m_pFetcher, &FileFetcherHttp::failed, this, &TorrentEntry::fetcherFailed);
    // Empty, not null: a null text would answer a challenge with the
    // client's own credentials, which belong to the publisher's hosts only.
    m_pFetcher->init(m_strUrl, QStringLiteral(""), QStringLiteral(""));
    m_pFetcher->fetch();
}

void TorrentEntry::dropFetcher()
{
    // Its queued error message may still arrive and be logged.
    m_pFetcher->deleteLater();
    m_pFetcher = nullptr;
}

void TorrentEntry::fetcherError(QString message)
{
    Logging::ObjectNDC ndc(m_logContext);
    // The user's text for the attempt's failure, which came with its reason.
    LOG_DEBUG("HTTP torrent fetch error: %1", message);
}

void TorrentEntry::fetcherFailed()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString reason = m_pFetcher->failureText();
    m_fetchFailureText = m_pFetcher->userFailureText();
    m_fetchFailureStatus = m_pFetcher->failureStatus();
    dropFetcher();
    retryFetch(reason);
}

void TorrentEntry::retryFetch(const QString &reason)
{
    if (m_iFetchAttempts >= kFetchAttempts) {
        // The download's failure carries the reason on its one ERROR line.
        LOG_WARN("Torrent file fetch %1 failed: %2; giving up", attemptText(m_iFetchAttempts), reason);
        m_fetchFailure = QStringLiteral("torrent file not fetched in %1 attempts: %2").arg(m_iFetchAttempts).arg(reason);
        emit failed();
        return;
    }
    // A server that has just failed is given time before the next attempt,
    // longer after each.
    const int pauseMs = kFirstRetryPauseMs << (m_iFetchAttempts - 1);
    LOG_WARN("Torrent file fetch %1 failed: %2; again in %3 ms", attemptText(m_iFetchAttempts), reason, pauseMs);
    m_retryTimer.start(pauseMs);
}

void TorrentEntry::fetcherDone(QByteArray data)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("HTTP fetcher done");
    dropFetcher();
    const QByteArray digest = QByteArray::fromStdString(
        Hasher::toHex(Hasher::hashString(data.toStdString(), GCRY_MD_WHIRLPOOL)));
    if (digest != m_strHash) {
        // Counts as a failed attempt: a server that keeps answering with
        // another file (or a reference without a digest) must not have the
        // entry fetch for ever.
        LOG_DEBUG("Received data: \"%1\"", data);
        retryFetch(QStringLiteral("digest %1, not %2").arg(QString::fromLatin1(digest), QString::fromLatin1(m_strHash)));
        return;
    }
    m_iFetchAttempts = 0;
    if (!addToSession(data))
        emit failed();
}

QStringList TorrentEntry::fileNames(const QByteArray &torrentData)
{
    lt::error_code error;
    const lt::torrent_info info(lt::span<const char>(torrentData.constData(), torrentData.size()), error,
                                lt::from_span);
    return error ? QStringList() : filesOf(info);
}

bool TorrentEntry::addToSession(const QByteArray &data)
{
    lt::error_code error;
    auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(data.constData(), data.size()),
                                                   error, lt::from_span);
    if (error) {
        LOG_ERROR("Torrent file refused: %1", QString::fromStdString(error.message()));
        return false;
    }
    m_info = info;
    m_infoHashes = info->info_hashes();
    // A failed download's torrent stays in the session until its download
    // lets it go, and the new download of the same game follows at once:
    // this one waits for the removal rather than being refused.
    m_waitingForRemoval = TorrentManager::instance()->leaving(m_infoHashes);
    bool fits = true;
    if (m_waitingForRemoval)
        LOG_INFO("The torrent is added once its earlier download has left the session");
    else if (!joinSession(&fits))
        return false;
    m_strTorrentData = data;
    m_setFiles = filesOf(*info);
    LOG_DEBUG("Initialised torrent entry (size=%1)", data.size());
    const QPointer<TorrentEntry> self(this);
    emit dataAvailable();
    LOG_TRACE("Emitted dataAvailable");
    // After the download has its copy: it resumes from it once there is room.
    if (!fits && self)
        reportStorageFailure(true);
    return true;
}

bool TorrentEntry::joinSession(bool *fits)
{
    m_waitingForRemoval = false;
    // A torrent that is to run at once (started while its file was
    // fetched, or while its earlier entry left) must fit first; one that
    // does not stays paused.
    *fits = m_bPaused || fitsOnDisk(*m_info);
    if (!*fits)
        m_bPaused = true;
    lt::add_torrent_params params;
    params.storage_mode = lt::storage_mode_allocate;
    params.save_path = m_strSavePath.toLocal8Bit().toStdString();
    params.ti = m_info;
    // A second entry must not share the first one's torrent.
    params.flags |= lt::torrent_flags::duplicate_is_error;
    m_closedConnections = std::make_shared<ClosedConnectionBytes>();
    params.extensions.push_back(
        [info = m_info, closed = m_closedConnections](const lt::torrent_handle &, lt::client_data_t) {
            return std::make_shared<TorrentConnectionCounter>(info, closed);
        });
    // Added paused, not to be started by the session's queue.
    if (m_bPaused) {
        params.flags |= lt::torrent_flags::paused;
        params.flags &= ~lt::torrent_flags::auto_managed;
    }
    lt::error_code error;
    lt::torrent_handle handle = TorrentManager::instance()->session().add_torrent(std::move(params), error);
    if (error) {
        LOG_ERROR("Torrent refused by the session: %1", QString::fromStdString(error.message()));
        return false;
    }
    for (const QString &file : filesOf(*m_info))
        LOG_INFO("Added torrent file %1", file);
    m_handle = handle;
    std::vector<std::string> webSeeds;
    for (const lt::web_seed_entry &seed : m_info->web_seeds()) {
        if (seed.type == lt::web_seed_entry::url_seed)
            webSeeds.push_back(seed.url);
    }
    const int wait = TorrentManager::instance()->session().get_settings().get_int(lt::settings_pack::urlseed_wait_retry);
    m_webSeedRetry = std::make_unique<WebSeedRetry>(handle, m_info, std::move(webSeeds), wait);
    return true;
}

void TorrentEntry::admit()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!m_waitingForRemoval)
        return;
    LOG_INFO("The earlier download of the torrent has left the session; adding it");
    bool fits = true;
    if (!joinSession(&fits))
        emit failed();
    else if (!fits)
        reportStorageFailure(true);
}

bool TorrentEntry::fitsOnDisk(const lt::torrent_info &info)
{
    const quint64 missing = missingBytes(info, m_strSavePath);
    const Platform::DiskSpace space = Platform::userDiskSpace(m_strSavePath);
    if (space.error != 0) {
        // The session's own file errors still report a full disk.
        LOG_WARN("Free space of %1 unknown (error %2)", m_strSavePath, space.error);
        return true;
    }
    if (missing > space.availableBytes) {
        LOG_ERROR("Not enough disk space for the torrent: %1 bytes missing, %2 free in %3", missing,
                  space.availableBytes, m_strSavePath);
        return false;
    }
    LOG_DEBUG("Torrent needs %1 more bytes, %2 free", missing, space.availableBytes);
    return true;
}

void TorrentEntry::pause()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Pause");
    m_bPaused = true;
    if (m_webSeedRetry)
        m_webSeedRetry->stop();
    if (!inSession())
        return;
    rememberDialledPeers();
    m_handle.unset_flags(lt::torrent_flags::auto_managed);
    m_handle.pause();
    LOG_TRACE("Done torrent pause");
}

bool TorrentEntry::connectedPeers(std::vector<lt::peer_info> &peers)
{
    try {
        m_handle.get_peer_info(peers);
        return true;
    } catch (const std::exception &exception) {
        LOG_ERROR("Peer info Exception: %1", QString::fromUtf8(exception.what()));
        return false;
    }
}

void TorrentEntry::rememberDialledPeers()
{
    std::vector<lt::peer_info> peers;
    if (!connectedPeers(peers))
        return;
    // Only a peer this side called listens where it was reached: one that
    // called in did so from a port of the moment. A second pause finds no
    // connection and keeps what the first one found.
    for (const lt::peer_info &peer : peers) {
        if (peer.connection_type == lt::peer_info::standard_bittorrent
            && (peer.flags & lt::peer_info::outgoing_connection)
            && std::find(m_dialledPeers.begin(), m_dialledPeers.end(), peer.ip) == m_dialledPeers.end())
            m_dialledPeers.push_back(peer.ip);
    }
}

void TorrentEntry::callDialledPeersAgain()
{
    if (m_dialledPeers.empty())
        return;
    // The session calls a peer it was connected to again only after a
    // minute, and the pause ended every connection: with one seeder the
    // resumed download would stand still that long. The peers are entered
    // afresh instead, and called at once; the others the list held come
    // back with the announce of the resume.
    LOG_DEBUG("Calling %1 peers of the paused torrent again", int(m_dialledPeers.size()));
    m_handle.clear_peers();
    for (const lt::tcp::endpoint &peer : m_dialledPeers)
        m_handle.connect_peer(peer);
    m_dialledPeers.clear();
}

bool TorrentEntry::resume()
{
    Logging::ObjectNDC ndc(m_logContext);
    // The back-end allocates nothing ahead: a torrent that does not fit
    // would fill the disk before it failed.
    if (inSession() && !fitsOnDisk(*m_info))
        return false;
    m_bPaused = false;
    m_storageFailureReported = false;
    if (!inSession())
        return true;
    callDialledPeersAgain();
    m_handle.resume();
    m_handle.set_flags(lt::torrent_flags::auto_managed);
    return true;
}

void TorrentEntry::reportStorageFailure(bool diskFull)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_storageFailureReported)
        return;
    m_storageFailureReported = true;
    pause();
    emit storageFailed(diskFull);
}

void TorrentEntry::requestRemoval()
{
    m_removalRequested = true;
    // A piece fetched from here now would be written after the torrent's end.
    if (m_webSeedRetry)
        m_webSeedRetry->stop();
}

quint64 TorrentEntry::webSeedFetchedBytes() const
{
    return m_webSeedRetry ? m_webSeedRetry->fetchedBytes() : 0;
}

bool TorrentEntry::holds(const lt::torrent_handle &handle) const
{
    // Handles compare by the torrent they were made for, even once it is
    // gone; one never set stands for none.
    return !(m_handle == lt::torrent_handle()) && m_handle == handle;
}

void TorrentEntry::recheck()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!inSession())
        return;
    LOG_INFO("Checking the files of the torrent");
    m_handle.force_recheck();
}

bool TorrentEntry::inSession() const
{
    // A torrent on its way out of the session refuses every call.
    return !m_pFetcher && m_handle.is_valid() && !m_removalRequested;
}

bool TorrentEntry::isPaused() const
{
    return m_bPaused;
}

bool TorrentEntry::isFetching() const
{
    return m_pFetcher != nullptr;
}

quint64 TorrentEntry::getWebSeedBytes() const
{
    return m_closedWebSeedBytes + sum(m_mapWebSeedBytes);
}

quint64 TorrentEntry::getPeerBytes() const
{
    return m_closedPeerBytes + sum(m_mapPeerBytes);
}

bool TorrentEntry::countReceivedBytes(std::vector<lt::peer_info> &peers)
{
    // A connection that closed while the list was taken would count twice,
    // or not at all: the list is taken again until none did.
    ClosedConnectionBytes::Totals closed = m_closedConnections->read();
    for (;;) {
        if (!connectedPeers(peers))
            return false;
        const ClosedConnectionBytes::Totals after = m_closedConnections->read();
        if (after.connections == closed.connections)
            break;
        closed = after;
    }
    m_closedWebSeedBytes = closed.webSeedBytes;
    m_closedPeerBytes = closed.peerBytes;
    m_mapWebSeedBytes.clear();
    m_mapPeerBytes.clear();
    m_webSeedConnections = 0;
    m_peerConnections = 0;
    for (const lt::peer_info &peer : peers) {
        PeerId id;
        std::copy(peer.pid.begin(), peer.pid.end(), id.begin());
        const bool webSeed = peer.connection_type == lt::peer_info::web_seed
            || peer.connection_type == lt::peer_info::http_seed;
        auto &bytes = webSeed ? m_mapWebSeedBytes : m_mapPeerBytes;
        bytes[id] += quint64(peer.total_download);
        if (webSeed)
            ++m_webSeedConnections;
        else if (!(peer.flags & lt::peer_info::connecting))
            ++m_peerConnections;
    }
    return true;
}

void TorrentEntry::logEntryStats()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_pFetcher || !m_handle.is_valid())
        return;
    LOG_TRACE("Updating torrent stats");
    std::vector<lt::peer_info> peers;
    if (!countReceivedBytes(peers))
        return;
    LOG_DEBUG("Torrent stats for %1 peers", int(peers.size()));
    for (const lt::peer_info &peer : peers) {
        // Four values: filled in one step, so that none is read as a placeholder.
        LOG_DEBUG(QStringLiteral("client name: %1, pieces: %2, progress: %3, total: %4")
                      .arg(QString::fromStdString(peer.client), QString::number(peer.num_pieces),
                           QString::number(peer.progress), QString::number(peer.total_download)));
    }
    LOG_DEBUG("Torrent stats: web=%1, peers=%2", getWebSeedBytes(), getPeerBytes());
    if (m_webSeedRetry && inSession() && !m_bPaused)
        m_webSeedRetry->pass(getWebSeedBytes(), m_webSeedConnections);
}

void TorrentEntry::webSeedFailed(const lt::url_seed_alert &alert)
{
    Logging::ObjectNDC ndc(m_logContext);
    // A torrent on its way out of the session is asked nothing more.
    if (!m_webSeedRetry || !inSession()) {
        LOG_DEBUG("libtorrent Alert (Type: %2): %1", QString::fromStdString(alert.message()), alert.type());
        return;
    }
    // Counted afresh: what the failing connection delivered before its
    // error answer tells a retry that brought something.
    std::vector<lt::peer_info> peers;
    countReceivedBytes(peers);
    m_webSeedRetry->failed(alert, getWebSeedBytes());
}
