#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QtGlobal>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <map>
#include <string>
#include <vector>

// The session stops asking a web seed for a file once the server answered an
// error for it, for as long as the torrent stays in the session, and calls no
// web seed left without files: without a peer the download would stand still.
// A web seed of the torrent's own that answered an error leaves the torrent
// and is put back afresh (added again, which asks it for every file) once a
// wait has passed: the session's own wait after a failed web seed, doubled
// each time the web seed fails again without a byte from the web seeds since
// it was put back. The server's Retry-After does not reach the client; the
// doubling meets a longer one after a few requests. A web seed that keeps
// failing is asked less and less often, and the download stalls as it would
// without the retries.
class WebSeedRetry final
{
public:
    // webSeeds: the torrent's own web seeds, as the session holds them;
    // waitSeconds: the first wait.
    WebSeedRetry(lt::torrent_handle handle, std::vector<std::string> webSeeds, int waitSeconds);

    // The session's report of a web seed's failure; webSeedBytes: what the
    // torrent's web seeds have delivered so far.
    void failed(const lt::url_seed_alert &alert, quint64 webSeedBytes);
    // Run on each statistics pass: puts back the web seeds whose wait is over.
    void pass(quint64 webSeedBytes);

private:
    struct Retry
    {
        bool waiting = false;
        QDeadlineTimer due;
        qint64 waitMs = 0;
        // Put back, with what the web seeds had delivered by then.
        bool putBack = false;
        quint64 bytesAtPutBack = 0;
        // Added again until the session lists it, up to this time.
        bool confirming = false;
        QDeadlineTimer confirmBy;
    };

    // The torrent's own web seed that a connection's address belongs to (a
    // single file's connection names the file); empty for one the session
    // added itself, a redirection's target.
    std::string seedOf(const std::string &url) const;
    // Schedules the seed's put back; answers the wait in milliseconds.
    qint64 schedule(Retry &retry, quint64 webSeedBytes);
    void putBack(const std::string &seed, Retry &retry, quint64 webSeedBytes);
    void confirm(const std::string &seed, Retry &retry);

    lt::torrent_handle m_handle;
    const std::vector<std::string> m_webSeeds;
    const qint64 m_firstWaitMs;
    std::map<std::string, Retry> m_retries;
};
