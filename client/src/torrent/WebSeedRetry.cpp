#include "torrent/WebSeedRetry.h"

#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QUrl>

#include <libtorrent/alert_types.hpp>

#include <set>

namespace {

Logging::NamedLogger retryLogger("WebSeedRetry");

// The address for the log, without credentials.
QString addressText(const std::string &url)
{
    return QUrl(QString::fromStdString(url)).adjusted(QUrl::RemoveUserInfo).toString();
}

} // namespace

WebSeedRetry::WebSeedRetry(lt::torrent_handle handle, std::vector<std::string> webSeeds,
                           std::shared_ptr<const Connections> connections)
    : m_handle(std::move(handle)), m_webSeeds(std::move(webSeeds)), m_connections(std::move(connections))
{
}

std::string WebSeedRetry::seedOf(const std::string &url) const
{
    std::string found;
    for (const std::string &seed : m_webSeeds) {
        const bool names = url == seed || (!seed.empty() && seed.back() == '/' && url.rfind(seed, 0) == 0);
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
    const bool answered = !alert.error;
    const QString answer = answered ? QString::fromUtf8(alert.error_message())
                                    : QString::fromStdString(alert.error.message());
    const std::string seed = answered ? seedOf(url) : std::string();
    // A connection that got no answer is the session's to retry, as is a
    // redirection's target.
    if (seed.empty()) {
        LOGN_WARN(retryLogger, "Web seed %1 failed: %2", address, answer);
        return;
    }
    Retry &retry = m_retries[seed];
    if (retry.stage == Stage::GivenUp) {
        LOGN_WARN(retryLogger, "Web seed %1 failed: %2", address, answer);
        return;
    }
    const bool putBack = retry.stage == Stage::PuttingBack || retry.stage == Stage::Back;
    if (putBack && retry.answer == answer && webSeedBytes == retry.bytesAtPutBack) {
        retry.stage = Stage::GivenUp;
        LOGN_WARN(retryLogger, "Web seed %1 failed again: %2; not asked again", address, answer);
        return;
    }
    LOGN_WARN(retryLogger, "Web seed %1 failed: %2; asked again after the server's wait", address, answer);
    retry.stage = Stage::Waiting;
    retry.answer = answer;
    retry.openedAtAnswer = m_connections->openedAtLastAnswer.load();
}

void WebSeedRetry::pass(quint64 webSeedBytes)
{
    std::set<std::string> listed;
    bool listedRead = false;
    for (auto &[seed, retry] : m_retries) {
        if (retry.stage == Stage::Waiting && m_connections->opened.load() > retry.openedAtAnswer) {
            // The session's entry, with the files it marked missing, goes;
            // a new one asks for every file. Its connection, if any, is
            // closed with it.
            LOGN_INFO(retryLogger, "Asking web seed %1 again", addressText(seed));
            m_handle.remove_url_seed(seed);
            m_handle.add_url_seed(seed);
            retry.stage = Stage::PuttingBack;
            retry.bytesAtPutBack = webSeedBytes;
            continue;
        }
        if (retry.stage != Stage::PuttingBack)
            continue;
        // A web seed whose address was being looked up when it was removed
        // leaves only once the lookup ends, and the new one was not added
        // beside it: added again until the session lists it.
        if (!listedRead) {
            listed = m_handle.url_seeds();
            listedRead = true;
        }
        if (listed.count(seed) > 0)
            retry.stage = Stage::Back;
        else
            m_handle.add_url_seed(seed);
    }
}
