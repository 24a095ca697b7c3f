#include "torrent/WebSeedRetry.h"

#include "torrent/TorrentManager.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QUrl>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <exception>

namespace {

Logging::NamedLogger retryLogger("WebSeedRetry");

// The longest wait, as a multiple of the first.
constexpr qint64 kLongestWaitFactor = 16;
// A round runs this long after the session's own wait: the session's own
// call of the web seed shows by then, and a round does not cut it.
constexpr qint64 kAfterSessionCallMs = 2000;
// How long a put back web seed is added again while the session does not
// list it (it drops a removed one only once a name lookup under way ends).
constexpr qint64 kConfirmMs = 60 * 1000;
// The session asks a web seed for blocks of this size.
constexpr int kBlockBytes = 16 * 1024;
// A larger piece is not held in memory here.
constexpr int kLargestFetchedPiece = 32 << 20;
// Between the last request of a piece fetched here and the put back, whose
// web seeds are called at once: a server that limits its requests would
// refuse the session's first one.
constexpr qint64 kPutBackAfterFetchMs = 1000;

WebSeedPieceFetch::Limits pieceFetchLimits;

// The address for the log, without credentials.
QString addressText(const std::string &url)
{
    return QUrl(QString::fromStdString(url)).adjusted(QUrl::RemoveUserInfo).toString();
}

// A connection of several files' torrent asks with a slash added to its web
// seed's address.
bool sameAddress(const std::string &connection, const std::string &seed)
{
    return connection == seed || connection == seed + '/';
}

} // namespace

WebSeedRetry::WebSeedRetry(lt::torrent_handle handle, std::shared_ptr<const lt::torrent_info> torrent,
                           std::vector<std::string> webSeeds, int waitSeconds)
    : m_handle(std::move(handle))
    , m_torrent(std::move(torrent))
    , m_webSeeds(std::move(webSeeds))
    , m_spanningPieces(spanningPieces(*m_torrent))
    , m_firstWaitMs(qint64(waitSeconds) * 1000)
{
}

WebSeedRetry::~WebSeedRetry() = default;

void WebSeedRetry::setPieceFetchLimits(const WebSeedPieceFetch::Limits &limits)
{
    pieceFetchLimits = limits;
}

std::vector<lt::piece_index_t> WebSeedRetry::spanningPieces(const lt::torrent_info &torrent)
{
    std::vector<lt::piece_index_t> pieces;
    const lt::file_storage &files = torrent.files();
    if (files.num_files() < 2)
        return pieces;
    for (const lt::file_index_t file : files.file_range()) {
        const std::int64_t end = files.file_offset(file) + files.file_size(file);
        if (end % kBlockBytes == 0 || end >= files.total_size())
            continue;
        const lt::piece_index_t piece(int(end / files.piece_length()));
        const int blockStart = int(end % files.piece_length()) / kBlockBytes * kBlockBytes;
        const int blockLength = std::min(kBlockBytes, files.piece_size(piece) - blockStart);
        // Pad files are made up by the session, never asked for.
        int asked = 0;
        for (const lt::file_slice &slice : files.map_block(piece, blockStart, blockLength)) {
            if (slice.size > 0 && !files.pad_file_at(slice.file_index))
                ++asked;
        }
        if (asked > 1 && (pieces.empty() || pieces.back() != piece))
            pieces.push_back(piece);
    }
    return pieces;
}

std::string WebSeedRetry::seedOf(const std::string &url) const
{
    std::string found;
    for (const std::string &seed : m_webSeeds) {
        const bool names = sameAddress(url, seed) || (!seed.empty() && seed.back() == '/' && url.rfind(seed, 0) == 0);
        if (names && seed.size() > found.size())
            found = seed;
    }
    return found;
}

void WebSeedRetry::failed(const lt::url_seed_alert &alert, quint64 webSeedBytes)
{
    const std::string url = alert.server_url();
    const QString address = addressText(url);
    // Without an error of its own the alert carries the server's answer.
    if (alert.error) {
        // No answer (a name that does not resolve, a refused connection):
        // the session tries such a web seed again itself.
        LOGN_WARN(retryLogger, "Web seed %1 failed: %2", address, QString::fromStdString(alert.error.message()));
        return;
    }
    const std::string own = seedOf(url);
    if (!own.empty()) {
        m_failedSeeds.insert(own);
    } else {
        // A redirection's target: the torrent's own web seeds, put back,
        // redirect to it again, which has the session ask it for the file.
        m_failedSeeds.insert(m_webSeeds.begin(), m_webSeeds.end());
    }
    const qint64 waitMs = schedule(webSeedBytes);
    const QString answer = QString::fromUtf8(alert.error_message());
    // A server that limits its requests refuses some as a matter of course.
    if (answer.startsWith(QLatin1String("429 ")) || answer.startsWith(QLatin1String("503 ")))
        LOGN_INFO(retryLogger, "Web seed %1 refused: %2; asked again in %3 s", address, answer, (waitMs + 999) / 1000);
    else
        LOGN_WARN(retryLogger, "Web seed %1 failed: %2; asked again in %3 s", address, answer, (waitMs + 999) / 1000);
}

qint64 WebSeedRetry::schedule(quint64 webSeedBytes)
{
    // One wait for the answers of one round.
    if (m_scheduled)
        return std::max<qint64>(0, m_due.remainingTime());
    const bool fruitless = m_roundRun && webSeedBytes + fetchedBytes() == m_progressAtRound;
    m_waitMs = fruitless ? std::min(m_waitMs * 2, m_firstWaitMs * kLongestWaitFactor) : m_firstWaitMs;
    m_scheduled = true;
    m_due.setRemainingTime(m_waitMs + kAfterSessionCallMs);
    return m_waitMs;
}

void WebSeedRetry::pass(quint64 webSeedBytes, int webSeedConnections)
{
    m_webSeedBytes = webSeedBytes;
    confirm();
    // A web seed at work is not cut: the round waits until it is done.
    if (m_fetch || webSeedConnections > 0)
        return;
    if (m_putBackPending) {
        if (m_putBackDue.hasExpired())
            putBack();
    } else if (m_scheduled && m_due.hasExpired()) {
        runRound();
    }
}

void WebSeedRetry::runRound()
{
    m_handedPieces.clear();
    fetchNextPiece();
}

quint64 WebSeedRetry::fetchedBytes() const
{
    return m_fetchedBytes + quint64(m_fetch ? m_fetch->receivedBytes() : 0);
}

void WebSeedRetry::fetchNextPiece()
{
    std::vector<lt::piece_index_t>::const_iterator missing;
    try {
        missing = std::find_if(m_spanningPieces.begin(), m_spanningPieces.end(), [this](lt::piece_index_t piece) {
            return m_handedPieces.count(piece) == 0 && m_torrent->piece_size(piece) <= kLargestFetchedPiece
                && !m_handle.have_piece(piece);
        });
    } catch (const std::exception &failure) {
        // The torrent left the session while a piece came.
        LOGN_DEBUG(retryLogger, "No piece fetched: %1", QString::fromUtf8(failure.what()));
        return;
    }
    m_seedTried = 0;
    if (missing == m_spanningPieces.end() || m_webSeeds.empty()) {
        if (m_handedPieces.empty())
            putBack();
        else
            putBackSoon();
        return;
    }
    startFetch(*missing);
}

void WebSeedRetry::startFetch(lt::piece_index_t piece)
{
    const lt::settings_pack settings = TorrentManager::instance()->session().get_settings();
    m_fetch = std::make_unique<WebSeedPieceFetch>(
        m_torrent, piece, QUrl::fromEncoded(QByteArray::fromStdString(m_webSeeds.at(m_seedTried))),
        QByteArray::fromStdString(settings.get_str(lt::settings_pack::user_agent)),
        std::max(0, settings.get_int(lt::settings_pack::download_rate_limit)), pieceFetchLimits);
    QObject::connect(m_fetch.get(), &WebSeedPieceFetch::done, m_fetch.get(),
                     [this](const QByteArray &bytes) { pieceFetched(bytes); });
    QObject::connect(m_fetch.get(), &WebSeedPieceFetch::failed, m_fetch.get(),
                     [this](const QString &reason) { pieceFailed(reason); });
    m_fetch->start();
}

void WebSeedRetry::pieceFetched(const QByteArray &bytes)
{
    const lt::piece_index_t piece = m_fetch->piece();
    endFetch();
    // Written and checked on the session's threads; until then the session
    // does not have it, and it is not fetched again meanwhile.
    m_handedPieces.insert(piece);
    try {
        m_handle.add_piece(piece, std::vector<char>(bytes.begin(), bytes.end()));
    } catch (const std::exception &failure) {
        // The torrent left the session while the piece came.
        LOGN_DEBUG(retryLogger, "Piece %1 not handed to the session: %2", static_cast<int>(piece),
                   QString::fromUtf8(failure.what()));
        return;
    }
    LOGN_INFO(retryLogger, "Piece %1 fetched from the web seed", static_cast<int>(piece));
    fetchNextPiece();
}

void WebSeedRetry::pieceFailed(const QString &reason)
{
    const lt::piece_index_t piece = m_fetch->piece();
    endFetch();
    LOGN_WARN(retryLogger, "Piece %1 of web seed %2 not fetched: %3", static_cast<int>(piece),
              addressText(m_webSeeds.at(m_seedTried)), reason);
    // Another web seed of the torrent may hold it.
    if (++m_seedTried < m_webSeeds.size()) {
        startFetch(piece);
        return;
    }
    putBackSoon();
}

void WebSeedRetry::putBackSoon()
{
    m_putBackPending = true;
    m_putBackDue.setRemainingTime(kPutBackAfterFetchMs);
}

void WebSeedRetry::endFetch()
{
    m_fetchedBytes += quint64(m_fetch->receivedBytes());
    // Ended from its own signal: deleted once that is over.
    WebSeedPieceFetch *ended = m_fetch.release();
    QObject::disconnect(ended, nullptr, nullptr, nullptr);
    ended->deleteLater();
}

void WebSeedRetry::stop()
{
    if (!m_fetch)
        return;
    m_fetchedBytes += quint64(m_fetch->receivedBytes());
    m_fetch.reset();
}

void WebSeedRetry::putBack()
{
    try {
        for (const std::string &seed : m_failedSeeds) {
            LOGN_INFO(retryLogger, "Asking web seed %1 again", addressText(seed));
            // The session's entry, with the files it marked missing, goes; a
            // new one asks for every file.
            m_handle.remove_url_seed(seed);
            m_handle.add_url_seed(seed);
            m_confirming[seed].setRemainingTime(kConfirmMs);
        }
    } catch (const std::exception &failure) {
        // The torrent left the session while a piece came.
        LOGN_DEBUG(retryLogger, "Web seeds not put back: %1", QString::fromUtf8(failure.what()));
    }
    m_failedSeeds.clear();
    m_putBackPending = false;
    m_scheduled = false;
    m_roundRun = true;
    m_progressAtRound = m_webSeedBytes + fetchedBytes();
}

void WebSeedRetry::confirm()
{
    if (m_confirming.empty())
        return;
    const std::set<std::string> listed = m_handle.url_seeds();
    for (auto seed = m_confirming.begin(); seed != m_confirming.end();) {
        // A web seed whose address was being looked up when it was removed
        // stays until the lookup ends, and the new one was not added beside it.
        if (listed.count(seed->first) > 0) {
            seed = m_confirming.erase(seed);
        } else if (seed->second.hasExpired()) {
            LOGN_WARN(retryLogger, "Web seed %1 was not taken back", addressText(seed->first));
            seed = m_confirming.erase(seed);
        } else {
            m_handle.add_url_seed(seed->first);
            ++seed;
        }
    }
}
