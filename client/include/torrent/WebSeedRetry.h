#pragma once

#include <QString>
#include <QtGlobal>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The session stops asking a web seed for a file once the server answered an
// error for it, for as long as the torrent stays in the session: without a
// peer the download would stand still. A web seed of the torrent that
// answered an error is put back afresh once the session's own wait is over
// (the server's Retry-After, or the session's default), which the session's
// next connection to a web seed of the torrent tells. The same answer again,
// with no byte from the web seeds in between, ends the retries of that web
// seed: the download then stalls as it would without them.
class WebSeedRetry final
{
public:
    // Kept on the session's thread as it opens and closes the torrent's web
    // seed connections.
    struct Connections
    {
        std::atomic<quint64> opened{0};
        // How many had been opened when the last one closed on the server's
        // error answer.
        std::atomic<quint64> openedAtLastAnswer{0};
    };

    // webSeeds: the torrent's own web seeds, as the session holds them;
    // connections: those the torrent's connection plugin keeps.
    WebSeedRetry(lt::torrent_handle handle, std::vector<std::string> webSeeds,
                 std::shared_ptr<const Connections> connections);

    // The session's report of a web seed's failure; webSeedBytes: what the
    // torrent's web seeds have delivered so far.
    void failed(const lt::url_seed_alert &alert, quint64 webSeedBytes);
    // Run on each statistics pass: puts back the web seeds whose wait is over.
    void pass(quint64 webSeedBytes);

private:
    enum class Stage { Waiting, PuttingBack, Back, GivenUp };

    struct Retry
    {
        Stage stage = Stage::Waiting;
        QString answer;
        // Web seed connections opened when the answer came: the session's
        // wait is over once it opens another.
        quint64 openedAtAnswer = 0;
        // What the web seeds had delivered when it was put back.
        quint64 bytesAtPutBack = 0;
    };

    // The torrent's web seed that a connection's address belongs to (a
    // single file's connection names the file); empty for one the session
    // added itself, a redirection's target.
    std::string seedOf(const std::string &url) const;

    lt::torrent_handle m_handle;
    const std::vector<std::string> m_webSeeds;
    const std::shared_ptr<const Connections> m_connections;
    std::map<std::string, Retry> m_retries;
};
