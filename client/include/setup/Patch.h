#pragma once

#include "setup/PatchSpec.h"
#include "utils/ObjectContext.h"

#include <QObject>
#include <QString>

#include <optional>

class DownloadHttp;
class GamePatchSetup;

// One zip patch of one game: downloaded over HTTP, then unpacked into the
// game's folder by a patch setup. The signals of the download and of the
// setup come out as the patch's own, each carrying the patch. Whoever deletes
// a patch inside one of its signals defers the deletion.
class Patch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Patch)

public:
    // The codes of the sequence, then a failed unpack.
    enum Status {
        NONE = 0,
        DOWNLOADING = 1,
        DOWNLOADED = 2,
        DOWNLOADFAILED = 3,
        PAUSED = 4,
        SETUPSTARTED = 5,
        DONE = 6,
        SETUPFAILED = 7
    };

    Patch();
    ~Patch() override;

    void fill(const PatchSpec &spec);

    int getVersion() const { return int(m_version); }
    QString getUrl() const { return m_url; }
    bool isPre() const { return m_pre; }
    int getStatus() const { return m_status; }
    bool isPaused() const { return m_status == PAUSED; }
    void setStatus(int status) { m_status = status; }

    void pause();
    void resume();
    void startDownload();
    // Unpacks the downloaded archive into the target folder.
    void startSetup();
    // Hands the download back to the repository and ends the setup, waiting
    // for an unpack that runs.
    void cleanup();
    // Where a complete pre-patch archive of this download identifier is kept
    // until its patch is applied or the list no longer names it.
    static QString prefetchedPath(const QString &downloadIdentifier);
    static QString prefetchedFolder();
    // The version of the game's patch that made a file in that folder (a
    // pre-fetched archive, its download's partial or reserve file, also one
    // the background remover had in hand); nothing for any other file.
    static std::optional<quint32> leftOverVersion(const QString &fileName, const QString &gameIdentifier);

signals:
    void started(Patch *);
    void paused(Patch *);
    void resumed(Patch *);
    void downloadDone(Patch *);
    void setupStarted(Patch *);
    void done(Patch *);
    void setupFileRemoved(Patch *);
    void failed(Patch *);
    void error(QString);
    void downloadProgress(float, int, int);
    void setupProgress(float);

public slots:
    void onDownloadStarted();
    void onDownloadPaused();
    void onDownloadResumed();
    void onDownloadProgress(float fProgress, int iBytesPerSec, int iETA);
    void onDownloadDone();
    void onDownloadFailed();
    void onSetupStarted();
    void onSetupProgress(float fPercent);
    void onSetupDone();
    void onSetupFileRemoved();
    void onSetupFailed();
    void onError(QString strMsg);

private:
    void connectDownload();
    // Keeps the failure connection: a download handed back fails no patch.
    void disconnectDownload();
    void connectSetup();
    void disconnectSetup();
    void releaseDownload();
    void releaseSetup();
    // A setup refused to start or could not unpack.
    void failSetup();
    // A download announces its end twice (the signal that moves its state
    // machine, then the final state's own); the patch acts on the first.
    bool takeDownloadEnd();
    bool usePrefetched();
    void onPrefetchedReady();
    void keepPrefetched();

    Logging::ObjectContext m_logContext;
    int m_status = NONE;
    DownloadHttp *m_pDownload = nullptr;
    GamePatchSetup *m_pSetup = nullptr;
    bool m_pre = false;
    bool m_incremental = false;
    QString m_fileName;
    QString m_downloadIdentifier;
    QString m_url;
    QString m_text;
    quint32 m_version = 0;
    qint64 m_size = 0;
    QString m_gameIdentifier;
    QString m_targetFolder;
    // The downloaded (or pre-fetched) archive, once complete.
    QString m_archivePath;
    // Slots of the download or the setup on the stack: their sender must
    // outlive them, so a clean-up from inside defers the deletion.
    int m_handlerDepth = 0;
    bool m_downloadEnded = false;
};
