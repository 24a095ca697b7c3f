#pragma once

#include "download/Download.h"
#include "download/TickSpeedEstimate.h"
#include "transfer/TransferWatch.h"
#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QFile>
#include <QNetworkAccessManager>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>

class QNetworkReply;
class QTimerEvent;

// The download of one file by HTTP GET. The bytes go to "<name>.tmp" in the
// download folder (the address's last part, or the name set), which is the
// finished file at the end; a reserve file beside it holds the disk space of
// the bytes still to come while a request runs. A pause keeps the partial
// file, and so does a disk without room; a resumption, or a start that finds
// a partial file, asks for the rest with a ranged request, from a little
// before the last byte held, and takes the answer only when the bytes asked
// for again are those held. What identified the file (PartOrigin) is kept
// with the part and sent back as If-Range. A quarter-second tick measures
// the speed and pauses a transfer that has brought nothing for a minute, to
// resume it ten seconds later; so does a server whose answer head takes over
// 30 s or whose body brings less than 1 KiB in 60 s (TransferWatch), however
// it paces its bytes.
class DownloadHttp : public Download
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadHttp)

public:
    DownloadHttp(QString url, QString identifier);
    ~DownloadHttp() override;

    Q_INVOKABLE Download::Type getDownloadType() override;
    bool initDownload() override;
    bool isResumable() override;
    void releaseDownloadFile(bool bDeleteFile) override;
    // The file the bytes go to (the finished file once the download is
    // done); empty until the first request names it.
    QString getDownloadedFilePath() const { return m_partialPath; }
    // The file's name in the download folder, before ".tmp"; by default the
    // last part of the address. Callers whose downloads may share that part
    // (patches) give each its own. Set before the start.
    void setLocalName(const QString &name) { m_localName = name; }

protected:
    // The pace of the tick, the watchdog, the automatic resumption and the
    // step after a redirect.
    struct Timing
    {
        std::chrono::milliseconds tick{250};
        int quietTicks = 240; // ticks in a row without a byte before a pause
        std::chrono::milliseconds autoResumeDelay{10000};
        std::chrono::milliseconds redirectDelay{350};
    };

    // For tests, which cannot wait a minute for the watchdog.
    DownloadHttp(QString url, QString identifier, const Timing &timing);

    void timerEvent(QTimerEvent *event) override;
    bool tryStart() override;
    bool tryPause() override;
    bool tryResume() override;
    void abortDownload() override;

private slots:
    void slotReadyRead();
    void slotHeaderReceived();
    void slotHttpDone(bool bError);
    void slotAutoResume();

private:
    // Null when the space is held; else the failure's key: the one given
    // for want of space, or one that tells of a link at the reserve's name.
    const char *initDiskspaceReservation(qint64 bytes, const char *noSpaceKey);
    // Steps shared by a resumption and the continuation after a redirect: the
    // partial file reopened for appending, the space of the missing bytes
    // reserved and the ranged request issued. Reports its own failures.
    bool issueRangedRequest();
    void continueAfterRedirect();
    void issueRequest(const QNetworkRequest &request, qint64 firstByte);
    QNetworkRequest newRequest() const;
    // A request from the first byte, with the built-in credentials.
    QNetworkRequest firstRequest() const;
    // The watchdog's pause of a request that has brought nothing for too long.
    void pauseStalledRequest();
    // A server that missed a time limit is treated as a stalled one.
    void onLimitMissed(TransferWatch::Limit limit);
    void killTick();
    void releaseReserve();
    void shrinkReserve(qint64 bytes);
    // Checks the status and length of an answer with body bytes for this
    // download; false when its bytes must not be written.
    bool acceptAnswer(int status);
    // The size and validator of the answer taken go with the part.
    void keepPartOrigin();
    bool isPauseCase();
    void reportFailure(const char *key);

    Logging::ObjectContext m_logContext;
    const Timing m_timing;
    int m_redirectCount = 0;
    TickSpeedEstimate m_speed;
    int m_noProgressCount = 0;
    QUrl m_requestUrl;
    QString m_localName;
    bool m_redirecting = false;
    QNetworkAccessManager m_manager;
    QNetworkReply *m_pHttp = nullptr;
    // Opened on descriptors of the platform's open, so they keep no name:
    // the paths are kept here, named once.
    QString m_partialPath;
    QString m_reservePath;
    QFile m_reserveFile;
    QFile m_FileDownload;
    int m_tickCount = 0;
    qint64 m_heldAtLastTick = 0;
    QTimer m_autoResumeTimer;
    int m_tickTimerId = 0;

    QTimer m_redirectTimer;
    qint64 m_reservedBytes = 0;
    qint64 m_requestFirstByte = 0; // the first byte the running request asked for
    int m_answerStatus = 0;        // of the running request, 0 until its header came
    quint64 m_requestNumber = 0;   // counts the requests issued
    const char *m_failureKey = nullptr; // a failure of the running request more precise than an abort
    QByteArray m_heldTail;         // the bytes held before the cut, asked for again, still to compare
    QByteArray m_sentValidator;    // sent as If-Range by the running request; empty for none
    QByteArray m_answerValidator;  // of the answer taken
    bool m_originPending = false;  // the answer's origin goes with the part once m_heldTail matched
    QByteArray m_block;            // read buffer, reused from block to block
    TransferWatch m_watch;         // the running request's head deadline and lowest rate
};
