#include "torrent/WebSeedRetry.h"

#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QUrl>

#include <libtorrent/alert_types.hpp>

#include <algorithm>
#include <set>

namespace {

Logging::NamedLogger retryLogger("WebSeedRetry");

// The longest wait, as a multiple of the first.
constexpr qint64 kLongestWaitFactor = 16;
// How long a put back web seed is added again while the session does not
// list it (it drops a removed one only once a name lookup under way ends).
constexpr qint64 kConfirmMs = 60 * 1000;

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

WebSeedRetry::WebSeedRetry(lt::torrent_handle handle, std::vector<std::string> webSeeds, int waitSeconds)
    : m_handle(std::move(handle)), m_webSeeds(std::move(webSeeds)), m_firstWaitMs(qint64(waitSeconds) * 1000)
{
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
    const QString answer = QString::fromUtf8(alert.error_message());
    std::vector<std::string> seeds;
    const std::string own = seedOf(url);
    if (!own.empty()) {
        seeds.push_back(own);
        // Out of the session until it is put back: the session would call
        // it again after a wait of its own, beside the one put back.
        m_handle.remove_url_seed(own);
    } else {
        // A redirection's target goes; the torrent's own web seeds,
        // put back, redirect again to a target added afresh.
        for (const std::string &address : m_handle.url_seeds()) {
            if (sameAddress(url, address) && seedOf(address).empty())
                m_handle.remove_url_seed(address);
        }
        seeds = m_webSeeds;
    }
    qint64 waitMs = 0;
    for (const std::string &seed : seeds)
        waitMs = std::max(waitMs, schedule(m_retries[seed], webSeedBytes));
    LOGN_WARN(retryLogger, "Web seed %1 failed: %2; asked again in %3 s", address, answer, waitMs / 1000);
}

qint64 WebSeedRetry::schedule(Retry &retry, quint64 webSeedBytes)
{
    // One wait for the answers of one round.
    if (retry.waiting)
        return retry.due.remainingTime();
    const bool fruitless = retry.putBack && webSeedBytes == retry.bytesAtPutBack;
    retry.waitMs = fruitless ? std::min(retry.waitMs * 2, m_firstWaitMs * kLongestWaitFactor) : m_firstWaitMs;
    // Failing, it was taken back: it is out again until the wait is over.
    retry.confirming = false;
    retry.waiting = true;
    retry.due.setRemainingTime(retry.waitMs);
    return retry.waitMs;
}

void WebSeedRetry::pass(quint64 webSeedBytes)
{
    for (auto &[seed, retry] : m_retries) {
        if (retry.waiting && retry.due.hasExpired())
            putBack(seed, retry, webSeedBytes);
        else if (retry.confirming)
            confirm(seed, retry);
    }
}

void WebSeedRetry::putBack(const std::string &seed, Retry &retry, quint64 webSeedBytes)
{
    LOGN_INFO(retryLogger, "Asking web seed %1 again", addressText(seed));
    // The session's entry, with the files it marked missing, goes (its
    // connection, if any, with it); a new one asks for every file.
    m_handle.remove_url_seed(seed);
    m_handle.add_url_seed(seed);
    retry.waiting = false;
    retry.putBack = true;
    retry.bytesAtPutBack = webSeedBytes;
    retry.confirming = true;
    retry.confirmBy.setRemainingTime(kConfirmMs);
}

void WebSeedRetry::confirm(const std::string &seed, Retry &retry)
{
    // A web seed whose address was being looked up when it was removed
    // stays until the lookup ends, and the new one was not added beside it.
    if (m_handle.url_seeds().count(seed) > 0) {
        retry.confirming = false;
    } else if (retry.confirmBy.hasExpired()) {
        retry.confirming = false;
        LOGN_WARN(retryLogger, "Web seed %1 was not taken back", addressText(seed));
    } else {
        m_handle.add_url_seed(seed);
    }
}
