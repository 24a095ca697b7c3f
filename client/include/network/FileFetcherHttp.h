#pragma once

#include "network/NetworkHelper.h"
#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

class QIODevice;
class QNetworkDiskCache;
class QUrl;

// Fetches the body of one address into memory, one GET at a time, through its
// own access manager with a disk cache in the per-user cache folder. Reports
// started(), then done(QByteArray) or failed(); for a few errors error(QString)
// follows failed() with a translated message naming the address. The body
// comes as sent (no content encoding) and is capped at maxBodyBytes.
class FileFetcherHttp final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileFetcherHttp)

public:
    // Neither bound is HTTP's: they keep a server that never answers or keeps
    // redirecting from holding a caller (the client's start) for ever.
    static constexpr std::chrono::milliseconds defaultTransferTimeout{30000};
    static constexpr int maxRedirects = 10;
    // The largest body taken: a game or patch list, or a torrent file, is a
    // few MiB at most, and the body is held whole in memory.
    static constexpr qint64 maxBodyBytes = qint64(16) << 20;
    // What the access manager holds of a body before it is read out.
    static constexpr qint64 readBufferBytes = qint64(256) << 10;

    explicit FileFetcherHttp(QObject *parent = nullptr);
    ~FileFetcherHttp() override;

    void init(const QString &address, const QString &user, const QString &password);
    void fetch();
    void reset();
    // The stored copy of the address, opened for reading; the caller owns it.
    // Null when the cache has none. Sends nothing.
    QIODevice *getCachedData();

    QByteArray data() const { return m_buffer; }
    int lastError() const { return m_lastErrorCode; }
    // Why the last transfer failed, for the log: the server's HTTP status when
    // it answered, the network error's text otherwise.
    QString failureText() const { return m_failureText; }
    // The server's HTTP status when the last transfer failed on its answer;
    // 0 when it failed without one.
    int failureStatus() const { return m_failureStatus; }
    // The user's text for that failure (as the error signal gives it), known
    // when failed() comes; empty when the failure has none.
    QString userFailureText() const { return m_userFailureText; }
    // For a caller that tries again after a failure and logs each attempt's
    // failureText itself: the network error is no ERROR line of its own.
    void setAttemptsRetried(bool retried) { m_attemptsRetried = retried; }

    // For tests only: the product keeps the default.
    void setTransferTimeout(std::chrono::milliseconds timeout);

signals:
    void started();
    void done(QByteArray);
    void failed();
    void error(QString);

private slots:
    void onProgress(int iProgress);
    void onDone(QNetworkReply *reply = nullptr);
    void onReadyRead();
    void onError(QNetworkReply::NetworkError networkError);

private:
    void prepareCache();
    void followRedirect(const QUrl &target);
    void watchReply(QNetworkReply *reply);
    void dropCurrentReply();
    void endWithFailure();
    // The user's text for a network error on the address; empty for none.
    static QString userText(QNetworkReply::NetworkError networkError, bool hasRedirectTarget, const QString &address);
    void onTransferTimeout();
    // Ends the transfer at once with a failure when the answer is not one
    // to take whole (encoded, or larger than maxBodyBytes); true then.
    bool refuseOversizedOrEncoded(QNetworkReply *reply);

    Logging::ObjectContext m_logContext;
    QNetworkAccessManager m_manager;
    NetworkHelper m_helper;
    QByteArray m_buffer;
    // The body of the current reply read out so far, at most maxBodyBytes.
    QByteArray m_arriving;
    QPointer<QNetworkReply> m_currentReply;
    QString m_address;
    int m_lastErrorCode = 0;
    QString m_failureText;
    int m_failureStatus = 0;
    QString m_userFailureText;
    bool m_attemptsRetried = false;
    QNetworkDiskCache *m_cache;
    QTimer m_transferTimer;
    int m_redirects = 0;
};
