#include "torrent/TorrentManager.h"

#include "core/Hasher.h"
#include "platform/DiskSpace.h"
#include "settings/Settings.h"
#include "process/BigFileRemoverThread.h"
#include "torrent/TorrentEntry.h"
#include "torrent/WorkerDiskIo.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QThread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gcrypt.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace {

std::atomic<TorrentManager *> theInstance{nullptr};

constexpr int kListenPollMs = 400;
constexpr int kTickMs = 200;
// Errors, and the status notice that the session listens.
constexpr int kSetUpAlertMask = 0x1 | 0x40;
// Status, among them the removal notices, and errors: a web seed's error
// answer is one.
constexpr int kRunningAlertMask = 0x1 | 0x40;
const char kUserAgentVersion[] = "2.0.5.1670";

lt::settings_pack initialSettings()
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("VQ", 1, 2, 1, 0));
    pack.set_int(lt::settings_pack::alert_mask, kSetUpAlertMask);
    pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:6881");
    // 6881 and the eight ports above it, never one the system picks.
    pack.set_int(lt::settings_pack::max_retry_port_bind, 8);
    pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
    // Outgoing connections go over TCP, as mixed mode prefers: a first try
    // over uTP to a peer that takes TCP only (a seeder on this machine among
    // them) waits out the uTP connect time-out (3 s) before TCP is tried.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, true);
    // Mapped only once the session listens.
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // Pieces are hashed on threads beside the disk thread (WorkerDiskIo), a
    // core each; a check keeps four pieces per thread under way.
    pack.set_int(lt::settings_pack::hashing_threads, std::max(1, QThread::idealThreadCount()));
    return pack;
}

// The session counts peers on local networks and loopback only in the local
// class, so the user's limits would not reach them: they count in the global
// class as well, and unchoke slots apply to them too.
void putLocalPeersUnderLimits(lt::session &session)
{
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    const std::uint32_t local = 1u << static_cast<std::uint32_t>(lt::session::local_peer_class_id);
    lt::ip_filter filter = session.get_peer_class_filter();
    const auto ranges = filter.export_filter();
    for (const auto &range : std::get<0>(ranges)) {
        if (range.flags & local)
            filter.add_rule(range.first, range.last, range.flags | global);
    }
    for (const auto &range : std::get<1>(ranges)) {
        if (range.flags & local)
            filter.add_rule(range.first, range.last, range.flags | global);
    }
    session.set_peer_class_filter(filter);
    lt::peer_class_info info = session.get_peer_class(lt::session::local_peer_class_id);
    info.ignore_unchoke_slots = false;
    session.set_peer_class(lt::session::local_peer_class_id, info);
}

// The page's rate counts units of 128 bytes per second; 0 and "Maximum" mean
// no limit. The product is held to the range of the session's limits.
int rateLimit(const QString &value)
{
    if (value.compare(QLatin1String("Maximum"), Qt::CaseInsensitive) == 0)
        return 0;
    const qint64 bytes = value.toLongLong() * 128;
    return int(qBound(qint64(std::numeric_limits<int>::min()), bytes,
                      qint64(std::numeric_limits<int>::max())));
}

QByteArray whirlpoolHex(const QByteArray &data)
{
    return QByteArray::fromStdString(
        Hasher::toHex(Hasher::hashString(data.toStdString(), GCRY_MD_WHIRLPOOL)));
}

} // namespace

TorrentManager *TorrentManager::instance()
{
    TorrentManager *current = theInstance.load(std::memory_order_acquire);
    if (current)
        return current;
    auto *created = new TorrentManager();
    TorrentManager *expected = nullptr;
    if (!theInstance.compare_exchange_strong(expected, created)) {
        delete created;
        return expected;
    }
    return created;
}

TorrentManager::TorrentManager()
{
    Logging::ObjectNDC ndc(m_logContext);
    lt::session_params params(initialSettings());
    // Plain reads and writes cost far less than memory-mapped files, which
    // fault in every page; they run on a disk thread of their own, so a
    // stalled write never holds up the GUI thread's calls into the session.
    params.disk_io_constructor = &WorkerDiskIo::create;
    m_session = std::make_unique<lt::session>(std::move(params));
    putLocalPeersUnderLimits(*m_session);
    LOG_INFO("Initialising peer-to-peer system");
    const QString notListening = waitUntilListening();
    if (!notListening.isEmpty()) {
        LOG_ERROR("Couldn't initialize libtorrent session: %1", notListening);
        return;
    }
    LOG_DEBUG("Session is listening");
    lt::settings_pack running;
    running.set_int(lt::settings_pack::alert_mask, kRunningAlertMask);
    running.set_bool(lt::settings_pack::enable_upnp, true);
    running.set_bool(lt::settings_pack::enable_natpmp, true);
    m_session->apply_settings(std::move(running));

    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &TorrentManager::processAlerts);
    connect(&m_timer, &QTimer::timeout, this, &TorrentManager::logStats);
    connect(Settings::instance(), &Settings::p2pUpdate, this, &TorrentManager::settingsUpdated);
    m_timer.start();
    Settings::instance()->getAllFEStates(m_p2pSettings);
    settingsUpdated(QString(), QString());
    LOG_TRACE("Initialised peer-to-peer system");
}

TorrentManager::~TorrentManager()
{
    Logging::ObjectNDC ndc(m_logContext);
    lt::settings_pack unmap;
    unmap.set_bool(lt::settings_pack::enable_upnp, false);
    unmap.set_bool(lt::settings_pack::enable_natpmp, false);
    m_session->apply_settings(std::move(unmap));
}

QString TorrentManager::waitUntilListening()
{
    // Listening starts on the session's own thread: the session either
    // listens or reports that it cannot, and both are looked for here. A
    // poll ends early on the session's notice, so the set-up waits no longer
    // than listening takes.
    const qint64 limitMs = qint64(kListenPolls) * kListenPollMs;
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        std::vector<lt::alert *> alerts;
        m_session->pop_alerts(&alerts);
        for (const lt::alert *alert : alerts) {
            logAlert(alert);
            if (const auto *failure = lt::alert_cast<lt::listen_failed_alert>(alert))
                return QString::fromStdString(failure->error.message());
        }
        if (m_session->is_listening())
            return QString();
        const qint64 leftMs = limitMs - elapsed.elapsed();
        if (leftMs <= 0)
            break;
        LOG_DEBUG("Not listening");
        m_session->wait_for_alert(lt::milliseconds(qMin<qint64>(kListenPollMs, leftMs)));
    }
    return QStringLiteral("not listening after %1 ms").arg(limitMs);
}

lt::session &TorrentManager::session()
{
    return *m_session;
}

void TorrentManager::settingsUpdated(QString key, QString value)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (key.isEmpty()) {
        LOG_INFO("Applying the stored P2P settings");
        const StringMultimap::Elements &stored = m_p2pSettings.elements();
        LOG_DEBUG("Processing %1 settings", int(stored.size()));
        // Stored in byte order of the keys.
        for (const auto &[storedKey, values] : stored) {
            const QString first = values.empty() ? QString() : QString::fromStdString(values.front());
            LOG_DEBUG("Processing P2P setting '%1' '%2'", QString::fromStdString(storedKey), first);
            settingsUpdated(QString::fromStdString(storedKey), first);
        }
        return;
    }
    LOG_INFO("Setting '%1' to '%2'", key, value);
    lt::settings_pack pack;
    const QString appName = QCoreApplication::applicationName().remove(QRegularExpression(QStringLiteral("\\s")));
    pack.set_str(lt::settings_pack::user_agent, (appName + QLatin1Char('/') + QLatin1String(kUserAgentVersion)).toStdString());
    LOG_DEBUG("max upload slots: %1", m_session->get_settings().get_int(lt::settings_pack::unchoke_slots_limit));
    if (key.compare(QLatin1String("AllowedConnections"), Qt::CaseInsensitive) == 0) {
        pack.set_int(lt::settings_pack::connections_limit, value.toInt());
    } else if (key.compare(QLatin1String("DownloadRate"), Qt::CaseInsensitive) == 0) {
        const int limit = rateLimit(value);
        pack.set_int(lt::settings_pack::download_rate_limit, limit);
        applyLocalPeerLimits(limit, m_session->get_peer_class(lt::session::local_peer_class_id).upload_limit);
        LOG_DEBUG("Set download rate limit to %1 %2", limit, limit);
    } else if (key.compare(QLatin1String("UploadRate"), Qt::CaseInsensitive) == 0) {
        const int limit = rateLimit(value);
        pack.set_int(lt::settings_pack::upload_rate_limit, limit);
        applyLocalPeerLimits(m_session->get_peer_class(lt::session::local_peer_class_id).download_limit, limit);
        LOG_DEBUG("Set upload rate limit to %1 %2", limit, limit);
    } else if (key.compare(QLatin1String("loadingDirection"), Qt::CaseInsensitive) == 0) {
        const int unchokeSlots = value.compare(QLatin1String("download"), Qt::CaseInsensitive) == 0 ? 0 : -1;
        pack.set_int(lt::settings_pack::unchoke_slots_limit, unchokeSlots);
        LOG_DEBUG("Set unchoke slots limit %1", unchokeSlots);
    } else {
        LOG_ERROR("Unknown P2P setting '%1'", key);
    }
    pack.set_int(lt::settings_pack::choking_algorithm, lt::settings_pack::fixed_slots_choker);
    pack.set_int(lt::settings_pack::allowed_fast_set_size, 0);
    pack.set_int(lt::settings_pack::peer_timeout, 5);
    pack.set_int(lt::settings_pack::mixed_mode_algorithm, lt::settings_pack::prefer_tcp);
    LOG_TRACE("Updating settings");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    m_session->apply_settings(std::move(pack));
    LOG_TRACE("Updated settings");
}

void TorrentManager::applyLocalPeerLimits(int download, int upload)
{
    lt::peer_class_info info = m_session->get_peer_class(lt::session::local_peer_class_id);
    info.download_limit = download;
    info.upload_limit = upload;
    m_session->set_peer_class(lt::session::local_peer_class_id, info);
}

qint64 TorrentManager::addFromHttp(const QString &downloadDir, const QByteArray &url, const QByteArray &hash)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("Adding from HTTP: %1 %2", downloadDir, url);
    const qint64 id = ++m_lastId;
    auto entry = std::make_shared<TorrentEntry>(downloadDir, QString::fromUtf8(url), hash);
    entry->m_iId = id;
    m_mapEntries.emplace(id, std::move(entry));
    return id;
}

qint64 TorrentManager::addFromData(const QString &downloadDir, const QByteArray &data, const QByteArray &hash)
{
    Logging::ObjectNDC ndc(m_logContext);
    const QByteArray digest = whirlpoolHex(data);
    if (!hash.isEmpty() && digest != hash) {
        LOG_WARN("Hash violation: %1 != %2", digest, hash);
        return 0;
    }
    auto entry = std::make_shared<TorrentEntry>(downloadDir, data, hash);
    if (!entry->m_handle.is_valid() && !entry->isWaitingForRemoval())
        return 0;
    const qint64 id = ++m_lastId;
    entry->m_iId = id;
    m_mapEntries.emplace(id, std::move(entry));
    return id;
}

qint64 TorrentManager::addFromFile(const QString &downloadDir, const QString &path, const QByteArray &hash)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("addFromFile");
    QFile file(path);
    if (!file.exists()) {
        LOG_ERROR("Torrent file does not exist '%1'", path);
        return 0;
    }
    LOG_TRACE("File exists");
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_ERROR("Torrent file read error");
        return 0;
    }
    LOG_TRACE("Opened file");
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        LOG_ERROR("Torrent file read error");
        return 0;
    }
    LOG_DEBUG("Read %1 byte torrent file %2", data.size(), path);
    return addFromData(downloadDir, data, hash);
}

TorrentEntry *TorrentManager::findEntry(qint64 id)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Finding handle %1", id);
    const auto found = m_mapEntries.find(id);
    if (found == m_mapEntries.end()) {
        LOG_ERROR("Handle %1 not found", id);
        return nullptr;
    }
    return found->second.get();
}

void TorrentManager::removeTorrent(qint64 id, RemoveHandler handler)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Removing %1", id);
    const auto found = m_mapEntries.find(id);
    if (found == m_mapEntries.end()) {
        LOG_WARN("No torrent %1 to remove", id);
        return;
    }
    TorrentEntry &entry = *found->second;
    if (!entry.m_handle.is_valid()) {
        // Still fetching, or given up: nothing in the session to wait for.
        m_mapEntries.erase(found);
        LOG_TRACE("Done remove");
        return;
    }
    entry.m_removeHandler = std::move(handler);
    // A second request only replaces the handler (a download destroyed
    // while its finished torrent is being removed).
    if (!entry.m_removalRequested) {
        entry.requestRemoval();
        // Writes may still be queued on the disk thread when the session
        // confirms the removal. The flush's notice comes after them, so the
        // files are complete when the handler runs.
        entry.m_handle.flush_cache();
        m_session->remove_torrent(entry.m_handle);
    }
    LOG_TRACE("Done remove");
}

void TorrentManager::logAlert(const lt::alert *alert)
{
    const QString message = QString::fromStdString(alert->message());
    const int type = alert->type();
    switch (type) {
    case lt::add_torrent_alert::alert_type:
    case lt::torrent_removed_alert::alert_type:
    case lt::torrent_finished_alert::alert_type:
    case lt::torrent_paused_alert::alert_type:
    case lt::torrent_resumed_alert::alert_type:
    case lt::cache_flushed_alert::alert_type:
        LOG_DEBUG("libtorrent Alert (Type: %2): %1", message, type);
        break;
    case lt::peer_blocked_alert::alert_type:
        LOG_INFO("libtorrent Alert (Type: %2): %1", message, type);
        break;
    case lt::portmap_error_alert::alert_type:
        // Most networks have no router that maps ports: nothing to act on.
        if (static_cast<const lt::portmap_error_alert *>(alert)->error == lt::errors::no_router)
            LOG_INFO("libtorrent Alert (Type: %2): %1", message, type);
        else
            LOG_WARN("libtorrent Alert (Type: %2): %1", message, type);
        break;
    case lt::file_rename_failed_alert::alert_type:
    case lt::performance_alert::alert_type:
    case lt::tracker_error_alert::alert_type:
    case lt::scrape_failed_alert::alert_type:
    case lt::torrent_delete_failed_alert::alert_type:
    case lt::listen_failed_alert::alert_type:
        LOG_WARN("libtorrent Alert (Type: %2): %1", message, type);
        break;
    case lt::torrent_error_alert::alert_type:
        LOG_ERROR("libtorrent Alert (Type: %2): %1", message, type);
        break;
    default:
        break;
    }
}

void TorrentManager::processAlerts()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Processing torrent alerts");
    std::vector<lt::alert *> alerts;
    m_session->pop_alerts(&alerts);
    for (const lt::alert *alert : alerts) {
        // A handle's call on a torrent that has just left the session
        // throws: that alert is lost, the others are handled.
        try {
            processAlert(alert);
        } catch (const std::exception &failure) {
            LOG_ERROR("libtorrent Alert (Type: %2) not handled: %1", QString::fromUtf8(failure.what()), alert->type());
        }
    }
}

void TorrentManager::processAlert(const lt::alert *alert)
{
    if (const auto *fileError = lt::alert_cast<lt::file_error_alert>(alert)) {
        reportFileError(*fileError);
        return;
    }
    if (const auto *webSeedError = lt::alert_cast<lt::url_seed_alert>(alert)) {
        reportWebSeedFailure(*webSeedError);
        return;
    }
    if (const auto *torrentError = lt::alert_cast<lt::torrent_error_alert>(alert)) {
        if (failureTold(torrentError->handle)) {
            // The torrent's file error told it already.
            LOG_DEBUG("libtorrent Alert (Type: %2): %1", QString::fromStdString(alert->message()), alert->type());
            return;
        }
    }
    logAlert(alert);
    const auto *removed = lt::alert_cast<lt::torrent_removed_alert>(alert);
    const auto *flushed = lt::alert_cast<lt::cache_flushed_alert>(alert);
    if (!removed && !flushed)
        return;
    for (auto &[id, entry] : m_mapEntries) {
        if (!entry->m_removalRequested)
            continue;
        if (removed && entry->m_infoHashes == removed->info_hashes) {
            LOG_DEBUG("Processing removed alert for entry %1", id);
            entry->m_removalConfirmed = true;
        } else if (flushed && entry->holds(flushed->handle)) {
            entry->m_filesFlushed = true;
        } else {
            continue;
        }
        if (entry->m_removalConfirmed && entry->m_filesFlushed)
            completeRemoval(id);
        break;
    }
}

void TorrentManager::reportWebSeedFailure(const lt::url_seed_alert &alert)
{
    if (const std::shared_ptr<TorrentEntry> entry = entryHolding(alert.handle)) {
        entry->webSeedFailed(alert);
        return;
    }
    // A torrent that has left the session.
    LOG_DEBUG("libtorrent Alert (Type: %2): %1", QString::fromStdString(alert.message()), alert.type());
}

std::shared_ptr<TorrentEntry> TorrentManager::entryHolding(const lt::torrent_handle &handle) const
{
    for (const auto &[id, entry] : m_mapEntries) {
        if (entry->holds(handle))
            return entry;
    }
    return nullptr;
}

void TorrentManager::reportFileError(const lt::file_error_alert &alert)
{
    const auto is = [&alert](int errorNumber) {
        return alert.error == boost::system::error_condition(errorNumber, boost::system::generic_category());
    };
    const bool diskFull = std::any_of(Platform::noRoomErrors.begin(), Platform::noRoomErrors.end(), is);
    const QString message = QString::fromStdString(alert.message());
    // Matched even when the torrent is gone: the writes queued when it left
    // the session still run, and it is over by the time their errors are
    // read here. The entry is kept alive through the download's handlers,
    // which may reach the registry.
    const std::shared_ptr<TorrentEntry> entry = entryHolding(alert.handle);
    if (!entry) {
        LOG_ERROR("libtorrent Alert (Type: %2): %1", message, alert.type());
        return;
    }
    // Every write queued before the torrent stopped fails alike: the first
    // one is the torrent's failure, the others only follow it, as do those
    // of a torrent whose download is over.
    if (entry->storageFailureReported() || entry->isLeaving()) {
        LOG_DEBUG("libtorrent Alert (Type: %2): %1", message, alert.type());
        return;
    }
    LOG_ERROR("libtorrent Alert (Type: %2): %1", message, alert.type());
    entry->reportStorageFailure(diskFull);
}

void TorrentManager::completeRemoval(qint64 id)
{
    // The handler may reach the registry (add, remove): the entry is kept
    // alive through it and erased by id afterwards.
    const std::shared_ptr<TorrentEntry> keep = m_mapEntries.at(id);
    keep->m_removeHandler();
    m_mapEntries.erase(id);
    admitWaiting(keep->m_infoHashes);
}

bool TorrentManager::failureTold(const lt::torrent_handle &handle) const
{
    const std::shared_ptr<TorrentEntry> entry = entryHolding(handle);
    return entry && (entry->storageFailureReported() || entry->isLeaving());
}

bool TorrentManager::leaving(const lt::info_hash_t &hashes) const
{
    if (!hashes.has_v1() && !hashes.has_v2())
        return false;
    // A removal asked for may be done in the session already (its handle
    // no longer valid), but its notice and the flush of its writes are
    // still to come: the entry counts until then.
    for (const auto &[id, entry] : m_mapEntries) {
        if (entry->m_infoHashes == hashes
            && (entry->m_removalRequested || (entry->m_handle.is_valid() && entry->isRetired())))
            return true;
    }
    return false;
}

void TorrentManager::admitWaiting(const lt::info_hash_t &hashes)
{
    if (leaving(hashes))
        return;
    for (const auto &[id, entry] : m_mapEntries) {
        if (entry->isWaitingForRemoval() && entry->m_infoHashes == hashes) {
            // Its download's handlers may reach the registry.
            const std::shared_ptr<TorrentEntry> keep = entry;
            keep->admit();
            return;
        }
    }
}

void TorrentManager::logStats()
{
    Logging::ObjectNDC ndc(m_logContext);
    // Counted only when the line is written: it asks the session for every torrent.
    const auto connectionCount = [this]() {
        int peers = 0;
        for (const lt::torrent_status &status :
             m_session->get_torrent_status([](const lt::torrent_status &) { return true; }))
            peers += status.num_peers;
        return peers;
    };
    LOG_TRACE("Connection count: %1", connectionCount());
    // A copy: the pass must not trip over an entry erased meanwhile.
    const auto entries = m_mapEntries;
    for (const auto &[id, entry] : entries)
        entry->logEntryStats();
}

void TorrentManager::addDeletionFile(const QString &identifier, const QString &path)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("Adding deletion file '%1' wto identifier %2", path, identifier);
    m_mapDeletionFiles[identifier].append(path);
}

void TorrentManager::deleteFiles(const QString &identifier, const QStringList &after)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("Deleting files for identifier identifier %1", identifier);
    QStringList &files = m_mapDeletionFiles[identifier];
    if (files.isEmpty())
        LOG_DEBUG("No files to delete");
    QStringList group;
    while (!files.isEmpty())
        group.append(files.takeLast());
    group.append(after);
    if (!group.isEmpty())
        BigFileRemoverThread::instance()->add(group);
}
