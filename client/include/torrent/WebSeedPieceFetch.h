#pragma once

#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/units.hpp>

#include <memory>
#include <vector>

class QNetworkReply;

// Fetches one piece of a torrent from a web seed over HTTP, one file slice at
// a time, as the session's own web seed connection would ask for it, and
// answers the piece's bytes once their SHA-1 digest is the torrent's.
//
// The session asks for a block that holds the end of one file and the start
// of the next as two requests sent together; a server that limits its
// requests answers the first and refuses the second, and the part the
// session received is lost once its web seed is put back. Asked here, each
// slice is asked alone, a refused one again after the server's Retry-After
// (or a short pause that doubles), and what arrived is kept.
//
// Every wait ends: a slice whose bytes come slower than the lowest rate, a
// server that refuses each attempt, an answer that is not the range asked
// for (or longer) end the fetch with failed(). The user's download rate is
// kept: the body is read no faster.
class WebSeedPieceFetch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WebSeedPieceFetch)

public:
    struct Limits
    {
        // Attempts of a slice the server refuses (429, 503).
        int refusedAttempts = 4;
        // The pause after the first refusal without Retry-After; doubled after each.
        int firstPauseMs = 1000;
        // The longest pause, Retry-After included.
        int longestPauseMs = 60 * 1000;
        // A slice's bytes must come at least this fast, measured over each window.
        qint64 lowestBytesPerSecond = 1024;
        int rateWindowMs = 20 * 1000;
    };

    // webSeed: the torrent's web seed, a folder address; userAgent: the
    // session's; bytesPerSecond: the user's download rate, 0 for none.
    WebSeedPieceFetch(std::shared_ptr<const lt::torrent_info> torrent, lt::piece_index_t piece, QUrl webSeed,
                      QByteArray userAgent, qint64 bytesPerSecond, Limits limits, QObject *parent = nullptr);
    ~WebSeedPieceFetch() override;

    // The address of a file of a torrent of several files at a web seed, as
    // the session forms it.
    static QUrl fileAddress(const QUrl &webSeed, const lt::file_storage &files, lt::file_index_t file);

    lt::piece_index_t piece() const { return m_piece; }
    // The file's bytes received so far, every slice and attempt counted.
    qint64 receivedBytes() const { return m_receivedBytes; }
    void start();

signals:
    void done(QByteArray piece);
    void failed(QString reason);

private:
    void askSlice();
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void onRedirected(const QUrl &target);
    void readBody();
    void checkRate();
    // Takes the reply's Retry-After, or the next doubled pause; false once
    // the refused attempts are spent.
    bool pauseAfterRefusal();
    // The slice is asked again after the pause, or the fetch fails for the reason.
    void askAgainOrFail(const QString &reason);
    // The reply's status and reason phrase.
    QString answerText() const;
    void endSlice();
    void fail(const QString &reason);
    void dropReply();
    bool webSeedIsLocal() const;

    Logging::ObjectContext m_logContext;
    const std::shared_ptr<const lt::torrent_info> m_torrent;
    const lt::piece_index_t m_piece;
    const QUrl m_webSeed;
    const QByteArray m_userAgent;
    const qint64 m_bytesPerSecond;
    const Limits m_limits;
    QNetworkAccessManager m_manager;
    std::vector<lt::file_slice> m_slices;
    std::size_t m_slice = 0;
    QByteArray m_pieceBytes;
    // The current slice's bytes so far.
    QByteArray m_sliceBytes;
    QPointer<QNetworkReply> m_reply;
    int m_refusals = 0;
    int m_redirects = 0;
    QTimer m_pauseTimer;
    QTimer m_rateTimer;
    qint64 m_windowBytes = 0;
    // What the user's rate still allows to be read, refilled every tick.
    QTimer m_quotaTimer;
    qint64 m_quota = 0;
    // The current answer is the range asked for: its body is read.
    bool m_bodyTaken = false;
    qint64 m_receivedBytes = 0;
    bool m_ended = false;
};
