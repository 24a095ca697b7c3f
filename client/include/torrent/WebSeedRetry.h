#pragma once

#include "torrent/WebSeedPieceFetch.h"

#include <QDeadlineTimer>
#include <QString>
#include <QtGlobal>

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/units.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The session stops asking a web seed for a file once the server answered an
// error for it, for as long as the torrent stays in the session, and calls no
// web seed left without files: without a peer the download would stand still.
//
// The session's own entry of a failed web seed stays: it calls the web seed
// again after its own wait (the server's Retry-After, or urlseed_wait_retry)
// for the files it still asks for, and keeps the part of a block a cut
// connection had received. Once the wait is over and no web seed connection
// is at work (nothing delivering is cut), a round runs: the pieces holding a
// block that spans two files are fetched here (WebSeedPieceFetch: the session
// asks such a block as two requests sent together, which a server that
// limits its requests refuses for ever) and handed to the session, then the
// failed web seeds are put back afresh (added again, which asks them for
// every file). The wait doubles while rounds bring nothing, up to 16 times
// the first. A web seed that keeps failing is asked less and less often; the
// download's stall limit ends it.
class WebSeedRetry final
{
public:
    // webSeeds: the torrent's own web seeds, as the session holds them;
    // waitSeconds: the first wait, the session's own.
    WebSeedRetry(lt::torrent_handle handle, std::shared_ptr<const lt::torrent_info> torrent,
                 std::vector<std::string> webSeeds, int waitSeconds);
    ~WebSeedRetry();

    // The session's report of a web seed's failure; webSeedBytes: what the
    // torrent's web seeds have delivered so far. Touches no handle.
    void failed(const lt::url_seed_alert &alert, quint64 webSeedBytes);
    // Run on each statistics pass while the torrent runs in the session;
    // webSeedConnections: the web seed connections open.
    void pass(quint64 webSeedBytes, int webSeedConnections);
    // The torrent paused or leaves the session: a piece under way is dropped
    // (the round runs again once the torrent runs).
    void stop();
    // The bytes of pieces fetched here received so far, a piece under way's
    // among them: a download they come to is not standing still.
    quint64 fetchedBytes() const;

    // The pieces of a torrent that hold a block spanning two files.
    static std::vector<lt::piece_index_t> spanningPieces(const lt::torrent_info &torrent);

    // For tests only: the piece fetch's limits.
    static void setPieceFetchLimits(const WebSeedPieceFetch::Limits &limits);

private:
    // The torrent's own web seed that a connection's address belongs to (a
    // single file's connection names the file); empty for one the session
    // added itself, a redirection's target.
    std::string seedOf(const std::string &url) const;
    // Schedules a round unless one is; answers its wait in milliseconds.
    qint64 schedule(quint64 webSeedBytes);
    void runRound();
    // Fetches the next spanning piece the torrent lacks; puts back once none is left.
    void fetchNextPiece();
    // From the web seed m_seedTried.
    void startFetch(lt::piece_index_t piece);
    void pieceFetched(const QByteArray &bytes);
    void pieceFailed(const QString &reason);
    void endFetch();
    void putBack();
    // A moment after the round's last request of a piece.
    void putBackSoon();
    void confirm();

    lt::torrent_handle m_handle;
    const std::shared_ptr<const lt::torrent_info> m_torrent;
    const std::vector<std::string> m_webSeeds;
    const std::vector<lt::piece_index_t> m_spanningPieces;
    const qint64 m_firstWaitMs;
    // The web seeds a round puts back.
    std::set<std::string> m_failedSeeds;
    bool m_scheduled = false;
    QDeadlineTimer m_due;
    qint64 m_waitMs = 0;
    // What the web seeds and the rounds had brought when the last round ended.
    bool m_roundRun = false;
    quint64 m_progressAtRound = 0;
    // Bytes received by the fetches that have ended.
    quint64 m_fetchedBytes = 0;
    // The web seed the piece under way is asked of; the next one after a failure.
    std::size_t m_seedTried = 0;
    quint64 m_webSeedBytes = 0;
    std::unique_ptr<WebSeedPieceFetch> m_fetch;
    // The round's put back, a moment after its last request of a piece.
    bool m_putBackPending = false;
    QDeadlineTimer m_putBackDue;
    // Handed to the session in this round, written and checked on its threads.
    std::set<lt::piece_index_t> m_handedPieces;
    // Put back, and added again until the session lists them, up to a time.
    std::map<std::string, QDeadlineTimer> m_confirming;
};
