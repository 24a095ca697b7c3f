#pragma once

#include "catalogue/Game.h"
#include "core/GlobalStatus.h"
#include "core/SystemMutex.h"
#include "platform/ProgramFileProcess.h"
#include "setup/PatchInfo.h"
#include "utils/ObjectContext.h"

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QSystemTrayIcon>

class AppMutexWatcher;
class Download;
class Setup;

// The state machine of one catalogue game on this computer: whether and where
// it is installed, its download, installer run, game process and uninstaller.
// The page reaches every install through the script bridge, so its signals,
// slots, invokable methods and properties keep their names, order and types.
// Every state change after the initialisation goes through setState and is
// announced as stateChanged.
class Install final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Install)
    Q_PROPERTY(QString identifier READ getIdentifier)
    Q_PROPERTY(QString name READ getName)
    Q_PROPERTY(QString stateName READ getStateName)
    Q_PROPERTY(Game *game READ getGame)

public:
    // Stored numbers: 6 and 21 have no display name of their own. Typed, so
    // that a number outside the list is still a State (shown as "None").
    enum State : int {
        NONE = 0,
        DOWNLOADING = 1,
        DOWNLOADPAUSED = 2,
        DOWNLOADED = 3,
        DOWNLOADFAILED = 4,
        DOWNLOADRESUMEFAILED = 5,
        INSTALLSTARTED = 6,
        INSTALLING = 7,
        INSTALLED = 8,
        INSTALLFAILED = 9,
        STARTING = 10,
        STARTED = 11,
        STARTFAILED = 12,
        CHECKINGFORPATCH = 13,
        PATCHFOUND = 14,
        PATCHSTARTING = 15,
        PATCHING = 16,
        PATCHINGPAUSED = 17,
        PATCHFAILED = 18,
        PENDING = 19,
        UNINSTALLING = 20,
        // Counts the states; never one.
        SIZE = 21
    };
    Q_ENUM(State)

    // pGame must not be null; the install does not own it.
    explicit Install(Game *pGame);
    ~Install() override;

    void initialize();
    // Returns the install to what it was before detection; emits nothing.
    void reset();

    // Finds the game in the registry stand-in and on disk; true when it
    // counts as installed.
    bool pasteGameRegistry();
    QString getExecutable();
    QString getExecutablePath();

    void setState(State iState);
    // Exact display names only; "None", "Uninstalling" and others change nothing.
    void setStateByName(const QString &strState);
    // "None" for every number without a display name of its own.
    QString stateToName(int iState);
    QString getWebPage(int iState);
    QString getWebPage();

    QString getInstallPath();
    Game *getGame() const { return m_pGame; }
    State getState() const { return m_iState; }
    State getPreviousState() const { return m_iPreviousState; }
    QString getVersion() const { return m_strVersion; }
    Download *getDownload();

    // Makes, initialises and connects the download the game's entry asks
    // for; the download repository owns it.
    bool createAndInitDownload();
    // Disconnects the download from every receiver and hands it back.
    void deleteAndCleanupDownload();
    void deleteAndCleanupSetup();
    // The figures of the download statistics: ten-thousandths for a game
    // handled by a downloader program, bytes for any other.
    qint64 getTrackerTotalSize();
    qint64 getTrackerProgress();
    // Puts the install folder into an external download's small settings file.
    void processExternalSettingsFile();

    // Installer run, patching and game start.
    bool createAndInitSetup();
    bool initPatchInfo();
    void cleanupPatchInfo();
    void startGame();

signals:
    void stateChanged(QObject *, QString, QString);
    void installStarted(QObject *);
    void installProgress(float);
    void installDone(QObject *);
    void uninstallDone(QObject *);
    void uninstallError(QObject *);
    void gameStarted(QObject *);
    void gameExited(QObject *);
    void downloadProgress(float, int, int);
    void downloadStarted(QObject *);
    void downloadPaused(QObject *);
    void downloadResumed(QObject *);
    void downloadDone(QObject *);
    void downloadFailed(QObject *, QString);
    void requestShowWindow();
    void requestWebPage(QObject *, QString);
    void error(QString);
    void trayMessage(QString, QString, QSystemTrayIcon::MessageIcon, int);
    void pending();
    void stopPending();

public slots:
    void onError(QString strError);
    void wibble();
    void wobble();

private slots:
    void onGameStarted();
    void onGameExited(int iExitCode = -1, QProcess::ExitStatus exitStatus = QProcess::NormalExit);
    void onGameRunningError(QProcess::ProcessError processError);
    void onAppMutexError(SystemMutex::SystemMutexError error);
    void onDownloadStarted();
    void onDownloadProgress(float fProgress, int iBytesPerSec, int iETA);
    void onDownloadPaused();
    void onDownloadResumed();
    void onDownloadDone();
    void onResumedDownloadFailed();
    void onDownloadFailed(QString strMessage = QString());
    void onDownloadAborted();
    void onInstallStarted();
    void onInstallProgress(float fProgress);
    void onInstallDone();
    void onSetupFileRemoved();
    void onSetupFailed();
    void onUninstallStateChanged(QProcess::ProcessState state);
    void onUninstallStarted();
    void onUninstallDone(int exitCode, QProcess::ExitStatus exitStatus);
    void onUninstError(QProcess::ProcessError error);
    void onPatchAvailable(bool bAvailable);
    void onPatchingStarted();
    void onPatchDownloadProgress(float fProgress, int iBytesPerSec, int iETA);
    void onPatchingProgress(float fProgress, int iETA);
    void onPatchingPaused();
    void onPatchingResumed();
    void onPatchingDone();
    void onPatchingFailed();

public:
    Q_INVOKABLE void requestStartGame();
    Q_INVOKABLE void install();
    Q_INVOKABLE void uninstall();
    Q_INVOKABLE bool startDownload();
    Q_INVOKABLE bool resumeDownload();
    Q_INVOKABLE void pauseDownload();
    Q_INVOKABLE void startPatch();
    Q_INVOKABLE void checkForPatches();
    Q_INVOKABLE void pausePatching();
    Q_INVOKABLE bool serverAvailable();
    Q_INVOKABLE bool isInstalled();
    Q_INVOKABLE QString getIdentifier();
    Q_INVOKABLE QString getName();
    Q_INVOKABLE QObject *getGameQ();
    Q_INVOKABLE qint64 installSpaceAvailable();
    Q_INVOKABLE qint64 downloadSpaceAvailable();
    Q_INVOKABLE QString getStateName();
    Q_INVOKABLE QString getPreviousStateName();
    Q_INVOKABLE QObject *getDownloadQ();
    Q_INVOKABLE QObject *getSetupQ();

private:
    Logging::ObjectContext m_logContext;
    // A game the client started outlives its install: a running process is
    // handed on at destruction, an idle one deleted.
    Platform::ProgramFileProcess *m_pGameProcess = nullptr;
    QList<AppMutexWatcher *> m_lstAppMutexWatchers;
    QString m_strInstallPath;
    QString m_strExecutable;
    QString m_strVersion;
    QString m_strRegistryKey;
    bool m_bInstalled = false;
    bool m_bStartRequested = false;
    State m_iState = NONE;
    State m_iPreviousState = NONE;
    bool m_bUninstallKeyFound = false;
    Game *m_pGame = nullptr;
    // Owned by the download repository.
    Download *m_pDownload = nullptr;
    // Why the download is failing, as it said just before it failed: told
    // with the failure, in one text that names the game.
    QString m_strDownloadFailure;
    // The download run was resumed by the install itself, not asked for.
    bool m_bResumingAutomatically = false;
    bool m_bRunResumedAutomatically = false;
    // The last failure text logged: an automatic resumption that fails the
    // same way has had its ERROR line.
    QString m_strFailureTold;
    // Counts failures, so that one handled inside the re-initialisation of
    // another is told by itself alone.
    int m_iDownloadFailures = 0;
    Setup *m_pSetup = nullptr;
    QString m_strSetupFile;
    QString m_strUninstaller;
    QString m_strUninstallString;
    PatchInfo m_PatchInfo;
    // A patch list that could not be set up answers every check with "no patch".
    bool m_bPatchInfoReady = false;
    // Destroyed first: a running uninstaller ends with its install, its end
    // reported to nobody.
    Platform::ProgramFileProcess m_uninstallProcess;
    // GlobalStatus numbers activities from 0, so "none" is its own value.
    qint64 m_iGlobalStatusId = GlobalStatus::NoProcess;

    // Initialization, uninstall and the game's desktop shortcut.
public:
    // Points the game's desktop shortcut at the client, with the arguments
    // that start the game; true when one was found and points there.
    bool redirectShortcut();

private:
    void createAppMutexWatchers();
    void removeHostileAutorunValues();
    // Once per install, however often the setup is made or an uninstall runs.
    void connectUninstallProcess();
    // Sets the state from a fresh detection and announces the uninstall's end.
    void endUninstall();
    // An uninstaller that never ran: the page hears so, with why in the
    // player's words when given.
    void uninstallFailedToStart(const QString &refusal);
    // The game's run ended with `processError`, or was refused (`refusal`
    // says why, in the player's words).
    void reportGameEnd(QProcess::ProcessError processError, const QString &refusal);
    // A failure's text for the page, the reason on a line of its own.
    static QString withReason(QString text, const QString &reason);
    bool mayResumeAutomatically();
    // initialize() without its automatic resumption.
    void startOver();
    // The page sees the download fail (from the state it failed in), then
    // the box and the failure with its text.
    void tellDownloadFailure(State failedIn, const QString &text);
    // Resumes a download found paused on the disk when the install may.
    // Whether it did: the download runs, or waits for its start.
    bool resumeByItself();
    // The text of a failed download: the game it is for, then the reason.
    QString downloadFailureText(const QString &reason, bool resumable);
    static constexpr int kMaxAutomaticResumptions = 3;
    // Kept across initialisations: automatic resumptions since the download last grew.
    int m_iAutomaticResumptions = 0;
    qint64 m_iAutomaticResumeProgress = 0;
    // Set by a failure on the disk, which a resumption at once would repeat;
    // the user's start or resume clears it.
    bool m_bAutomaticResumptionsEnded = false;
    // The last automatic resumption failed with the text told before.
    bool m_bFailedAsBefore = false;
};
