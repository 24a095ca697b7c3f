#pragma once

#include "network/FileFetcherHttp.h"
#include "setup/PatchSpec.h"
#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class Patch;

// The patch sequencer of one game: fetches the game's patch list, tells
// whether regular patches wait, applies them one after another (download,
// unpack, the new version stored in the registry) and fetches pre-patches in
// the background.
class PatchInfo final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PatchInfo)

public:
    struct InitData
    {
        QString gameIdentifier;
        QString installPath;
        QString patchServer;
        quint16 port = 0;
        QString patchListUrl; // the address template
        quint32 currentVersion = 0;
        QString registryKeyPath; // a full key, "HKEY_LOCAL_MACHINE\..."
        QString versionValueName;
    };

    PatchInfo();
    ~PatchInfo() override;

    bool init(const InitData &data);
    void start();
    bool startNext(Patch *finished);
    void cleanup();
    void connectPatch(Patch *patch);
    void disconnectPatch(Patch *patch);
    // Puts the country code, requested version, game and signature in.
    void fillUrl(QString &address);
    // False, with nothing filed, when an entry lacks a key it needs.
    bool readPatchList(QByteArray bytes);
    bool isKnownVersion(quint32 version) const;
    void addPatch(const PatchSpec &spec);
    void reportFailure();

    QString getPatchListUrl() const { return m_patchListUrl; }
    QList<Patch *> getPatches() const { return m_patches; }
    QList<Patch *> getPrePatches() const { return m_prePatches; }

signals:
    void signalPatchAvailable(bool);
    void started();
    void paused();
    void resumed();
    void done();
    void failed();
    void error(QString);
    void downloadProgress(float, int, int);
    void setupProgress(float);

public slots:
    void checkForPatches();
    void pause();

private slots:
    void onPatchStarted(Patch *pPatch);
    void onPatchPaused(Patch *pPatch);
    void onPatchResumed(Patch *pPatch);
    void onPatchDownloadDone(Patch *pPatch);
    void onPatchSetupStarted(Patch *pPatch);
    void onPatchDone(Patch *pPatch);
    void onPatchSetupFileRemoved(Patch *pPatch);
    void onPatchFailed(Patch *pPatch);
    void onPatchError(QString strMsg);
    void onPatchDownloadProgress(float fProgress, int iBytesPerSec, int iETA);
    void onPatchSetupProgress(float fPercent);
    void onPatchInfoFileFetchFailed();
    void onPatchInfoFileFetchDone(QByteArray byteArray);
    void onPatchInfoFileFetchError(QString strMsg);

private:
    // Empties the list from the back; a patch whose signal is being handled
    // is deleted once control is back in the event loop.
    void deletePatches(QList<Patch *> &patches, const char *traceText);
    void removeLeftOverFiles(const QList<PatchSpec> &specs);
    void storeVersion();

    Logging::ObjectContext m_logContext;
    bool m_initialised = false;
    QString m_patchServer;
    quint16 m_port = 0;
    quint32 m_currentVersion = 0;
    QString m_gameIdentifier;
    QString m_installPath;
    QString m_registryKeyPath;
    QString m_versionValueName;
    QString m_patchListUrl;
    FileFetcherHttp m_fetcher;
    QList<Patch *> m_patches;
    QList<Patch *> m_prePatches;
    quint32 m_firstVersion = 0;
    quint32 m_lastVersion = 0;
    quint32 m_firstPreVersion = 0;
    quint32 m_lastPreVersion = 0;
    bool m_paused = true;
    int m_handlerDepth = 0; // see HandlerDepth
};
