/*
 * Runs a libtorrent session that seeds files written by the test. makeTorrent() writes the files
 * and hashes them from disk, and seed() adds the result to the session. After connectTo(), a timer
 * has offer() call the client for each torrent that has no peer, which is how a lost connection
 * comes back. The counters ask the session afresh at each call.
 */
#include "support/torrent/TorrentSeeder.h"

#include "core/Hasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <gcrypt.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace TestSupport {

namespace {

lt::settings_pack seederSettings()
{
    lt::settings_pack pack;
    // Port 0 lets the system pick a free one, so several seeders can run side by side;
    // listenPort() tells which it became.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    // Nothing here takes alerts off the session, so none are asked for.
    pack.set_int(lt::settings_pack::alert_mask, 0);
    return pack;
}

} // namespace

TorrentSeeder::TorrentSeeder() : m_session(std::make_unique<lt::session>(lt::session_params(seederSettings())))
{
    m_offerTimer.setInterval(300);
    connect(&m_offerTimer, &QTimer::timeout, this, &TorrentSeeder::offer);
}

// Defined here because the header only forward-declares the session, and deleting it needs the
// full type.
TorrentSeeder::~TorrentSeeder() = default;

// The files must be on disk before the hashing, which reads them back from there. Failure to write
// or hash throws, so no torrent with wrong hashes is returned.
QByteArray TorrentSeeder::makeTorrent(const QString &root, const QString &name, const Files &files,
                                      const QString &webSeed, int pieceSize, const QString &tracker, bool padded)
{
    const QString top = root + QLatin1Char('/') + name;
    for (const auto &[path, content] : files) {
        const QString full = top + QLatin1Char('/') + path;
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            throw std::runtime_error("cannot write a seeded file");
    }
    lt::file_storage storage;
    // In the order given, as a torrent of the publisher lists them.
    for (const auto &[path, content] : files)
        storage.add_file((name + QLatin1Char('/') + path).toStdString(), content.size());
    // A v1 torrent alone, so it has the 20-byte info-hash that a v1 handshake carries.
    lt::create_flags_t flags = lt::create_torrent::v1_only;
    if (padded)
        flags |= lt::create_torrent::canonical_files;
    lt::create_torrent torrent(storage, pieceSize, flags);
    if (!webSeed.isEmpty())
        torrent.add_url_seed(webSeed.toStdString());
    if (!tracker.isEmpty())
        torrent.add_tracker(tracker.toStdString());
    // Takes the parent folder, since the paths in the storage already begin with the torrent's
    // name.
    lt::set_piece_hashes(torrent, root.toStdString());
    std::vector<char> bytes;
    // The hashes have to be set before generate() builds the dictionary that is encoded here.
    lt::bencode(std::back_inserter(bytes), torrent.generate());
    return QByteArray(bytes.data(), int(bytes.size()));
}

QByteArray TorrentSeeder::seed(const QString &root, const QString &name, const Files &files,
                               const QString &webSeed, int pieceSize, const QString &tracker, bool padded)
{
    const QByteArray torrent = makeTorrent(root, name, files, webSeed, pieceSize, tracker, padded);
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(lt::span<const char>(torrent.constData(), torrent.size()),
                                                   lt::from_span);
    // The parent folder again: libtorrent appends the torrent's name itself.
    params.save_path = root.toStdString();
    // Takes the files as complete without a check of all pieces first, so the torrent can upload
    // at once.
    params.flags = lt::torrent_flags::seed_mode;
    m_session->add_torrent(std::move(params));
    return torrent;
}

QByteArray TorrentSeeder::digestOf(const QByteArray &torrent)
{
    // Whirlpool over the whole torrent file, as hex text; this is not the info-hash, which covers
    // only the info dictionary.
    return QByteArray::fromStdString(Hasher::toHex(Hasher::hashString(torrent.toStdString(), GCRY_MD_WHIRLPOOL)));
}

QByteArray TorrentSeeder::fileContent(const QString &path)
{
    QFile file(path);
    // A marker instead of empty bytes keeps a missing file apart from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void TorrentSeeder::connectTo(quint16 port)
{
    // Set before the first offer, which reads it. A later call with another port redirects the
    // offers that follow, but leaves open connections as they are.
    m_target = port;
    offer();
    m_offerTimer.start();
}

void TorrentSeeder::limitUpload(int bytesPerSecond)
{
    lt::settings_pack pack;
    // The pack holds this one setting, and apply_settings() leaves the others as they were. Zero
    // means no limit.
    pack.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
    m_session->apply_settings(pack);
}

quint16 TorrentSeeder::listenPort() const
{
    return m_session->listen_port();
}

void TorrentSeeder::offer()
{
    const lt::tcp::endpoint target(lt::make_address("127.0.0.1"), m_target);
    for (const lt::torrent_handle &handle : m_session->get_torrents()) {
        // The empty flags leave out the status fields that cost extra to gather; the peer count
        // comes regardless. A torrent with a peer is skipped, so the timer does not pile up
        // connections.
        if (handle.status(lt::status_flags_t{}).num_peers == 0)
            handle.connect_peer(target);
    }
}

qint64 TorrentSeeder::uploadedBytes() const
{
    qint64 total = 0;
    // Payload only, without protocol overhead, summed since each torrent was added; closed
    // connections still count.
    for (const lt::torrent_handle &handle : m_session->get_torrents())
        total += handle.status(lt::status_flags_t{}).total_payload_upload;
    return total;
}

QHash<QString, qint64> TorrentSeeder::sentPerConnection() const
{
    QHash<QString, qint64> sent;
    for (const lt::torrent_handle &handle : m_session->get_torrents()) {
        std::vector<lt::peer_info> peers;
        handle.get_peer_info(peers);
        for (const lt::peer_info &peer : peers) {
            const QString endpoint = QString::fromStdString(peer.ip.address().to_string()) + QLatin1Char(':')
                                     + QString::number(peer.ip.port());
            // Added up rather than assigned, so an endpoint listed more than once keeps its whole
            // sum. A closed connection drops out of the result, so these figures can fall.
            sent[endpoint] += peer.total_upload;
        }
    }
    return sent;
}

bool TorrentSeeder::sending() const
{
    const QHash<QString, qint64> sent = sentPerConnection();
    return std::any_of(sent.cbegin(), sent.cend(), [](qint64 bytes) { return bytes > 0; });
}

} // namespace TestSupport
