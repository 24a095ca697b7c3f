#pragma once

#include "download/StateMachine.h"
#include "utils/ObjectContext.h"

#include <QElapsedTimer>
#include <QString>

class FinalState;
class State;

// The base of every download. A nine-state machine that only the download's
// own signals move is the one record of where it stands: entering a state
// calls the subclass's operation for it, and the subclass answers with the
// signal that moves the machine on.
class Download : public StateMachine
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Download)
    Q_PROPERTY(QString identifier READ getIdentifier WRITE setIdentifier)
    Q_PROPERTY(QString downloadDir READ getDownloadDir WRITE overrideDownloadDir RESET resetDownloadDir)
    Q_PROPERTY(QString destFileName READ getDestFileName WRITE setDestFileName)
    Q_PROPERTY(QString url READ getUrl WRITE setUrl)
    Q_PROPERTY(qint64 size READ getSize)
    Q_PROPERTY(bool overrideExisting READ getOverrideExisting WRITE setOverrideExisting)

public:
    enum Type
    {
        UNSET = 0,
        HTTP = 1,
        TORRENT = 2,
        EXTERNAL = 3
    };
    Q_ENUM(Type)

    explicit Download(QObject *parent = nullptr);
    ~Download() override;

    Q_INVOKABLE virtual Download::Type getDownloadType();
    Q_INVOKABLE QString getIdentifier();
    Q_INVOKABLE void setIdentifier(QString identifier);
    Q_INVOKABLE QString getUrl();
    Q_INVOKABLE void setUrl(QString url);
    Q_INVOKABLE virtual bool initDownload();
    Q_INVOKABLE virtual bool isResumable() = 0;
    Q_INVOKABLE bool isStarted();
    Q_INVOKABLE bool isDownloading();
    Q_INVOKABLE bool isPaused();
    Q_INVOKABLE bool isDownloaded();
    Q_INVOKABLE bool isFailed();
    Q_INVOKABLE virtual void releaseDownloadFile(bool bDeleteFile) = 0;
    Q_INVOKABLE virtual void deleteFiles();
    Q_INVOKABLE QString getDownloadDir();
    Q_INVOKABLE void overrideDownloadDir(QString path);
    Q_INVOKABLE void resetDownloadDir();
    Q_INVOKABLE QString getDownloadFileName();
    Q_INVOKABLE QString getDestFileName();
    Q_INVOKABLE void setDestFileName(QString destFileName);
    Q_INVOKABLE bool getOverrideExisting();
    Q_INVOKABLE void setOverrideExisting(bool overrideExisting);
    Q_INVOKABLE float getProgress();
    Q_INVOKABLE qint64 getDownloadedBytes();
    Q_INVOKABLE qint64 getDownloaded();
    Q_INVOKABLE qint64 getSize();
    Q_INVOKABLE int getBytesPerSecond();
    Q_INVOKABLE int getBytesPerSecondUp();
    Q_INVOKABLE int getBps();
    Q_INVOKABLE virtual float getP2PRatio();
    Q_INVOKABLE QString getPauseReason();

    // The file this download wrote that is to be run (the installer): the
    // path recorded when it was written, as long as it still names a regular
    // file inside the folder it was written to, reached through no link.
    // Empty otherwise. Never what the page named: the page chooses where a
    // download goes, not which file runs.
    QString writtenFile();
    // The failure was the disk's: full, or its files could not be written.
    // Resuming at once fails the same way; the user's request resumes.
    bool failedOnDisk() const { return m_failedOnDisk; }
    // Why it failed in the words of whatever failed (the downloader's own
    // reason), for the log; the user's text comes with error(). Empty when
    // that text says it all.
    QString failureReason() const { return m_failureReason; }
    // Whether starting it again can get further: not when the server has
    // refused the file itself.
    bool failureResumable() const { return m_failureResumable; }

signals:
    void doneSetup();
    void initialized();
    void tryingToStart();
    void tryingToPause();
    void tryingToResume();
    void progress(float progress, int bps, int secondsRemaining);
    void downloadStarted();
    void downloadPaused();
    void downloadResumed();
    void downloadDone();
    void error(QString msg);
    void downloadFailed();
    void downloadFinished(bool success);
    void downloadAborted();

public slots:
    void start();
    void pause(QString reason);
    void resume();
    void abort();

protected slots:
    void asyncFix();
    void updateProgress(qint64 downloaded);
    void setDone();
    void setFailed();
    virtual bool tryStart() = 0;
    virtual bool tryPause() = 0;
    virtual bool tryResume() = 0;
    virtual void abortDownload() = 0;

private:
    friend class DownloadRepository;

    Logging::ObjectContext m_logContext;
    State *m_started;
    State *m_tryStart;
    State *m_downloading;
    State *m_tryPause;
    State *m_paused;
    State *m_tryResume;
    FinalState *m_failed;
    FinalState *m_aborted;
    FinalState *m_downloaded;

protected:
    QString m_identifier;
    QString m_downloadDir;
    QString m_destFileName;
    QString m_pauseReason;
    bool m_overrideExisting = false;
    QString m_url;
    float m_progress = 0;
    int m_bytesPerSecond = 0;
    int m_bytesPerSecondUp = 0;
    qint64 m_size = 0;
    qint64 m_downloadedBytes = 0;
    // The GlobalStatus activity that shows this download's progress; set by
    // DownloadRepository when it files the download.
    qint64 m_statusProcessId;

    // Whether the machine's current configuration holds the state.
    bool holds(QAbstractState *state);
    // Records the file the download writes: `relativePath` below `folder`.
    // It becomes the destination name as well, which the page may read.
    void recordWrittenFile(const QString &folder, const QString &relativePath);
    // Whether a change of name, folder or address is still the page's to
    // make; logs the refusal once the download has started.
    bool mayChangeTarget(const char *what);
    // Handed back to the repository, which deletes it once control is back
    // in the event loop: until then it leaves nothing new on disk.
    bool isHandedBack() const { return m_handedBack; }
    bool m_failedOnDisk = false;
    QString m_failureReason;
    bool m_failureResumable = true;
    // The user's text for a disk without room for the download, at its
    // start or when it went on after a pause.
    static const char *diskFullKey(bool continued);
    // The user's text for a disk that filled up while the download wrote.
    static const char *diskFilledKey();
    // The server refused the file itself with this HTTP status: starting
    // again brings the same answer. A timeout or a request to slow down is
    // no refusal.
    static bool isRefusalStatus(int status);

private:

    bool m_handedBack = false;
    bool m_isStarted = false;
    QString m_writtenFolder;
    QString m_writtenPath;
    // Monotonic, so that a clock change never shows as a burst or a stall.
    QElapsedTimer m_lastProgressReport;
};
