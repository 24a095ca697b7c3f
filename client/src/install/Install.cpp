/*
 * Holds what the client knows about one game's installation: its state, paths, and the download,
 * setup and game process that belong to it. State changes go through setState, which remembers the
 * previous state and tells listeners both names; names and numbers are converted by setStateByName
 * and stateToName. The web page to show is derived from the state as well. The destructor first
 * resets everything, which also lets go of the game, and then releases the game process so that a
 * running game survives.
 */
#include "install/Install.h"

#include "catalogue/Game.h"
#include "core/AppMutexWatcher.h"
#include "download/Download.h"
#include "download/DownloadRepository.h"
#include "platform/ProgramFileProcess.h"
#include "setup/Setup.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QMap>
#include <QSet>

// The detection lives in InstallDetection.cpp, the download control and events
// in InstallDownload.cpp, the installer run in InstallSetupRun.cpp, the
// patching in InstallPatching.cpp, the game start in InstallGameRun.cpp, the
// initialization in InstallInitialization.cpp, the uninstall in
// InstallUninstall.cpp and the shortcut in InstallShortcuts.cpp.

namespace {

const QString kNoneName = QStringLiteral("None");

// A game the client started keeps running when its install goes, also at
// quit: destroying its process object would end it. The object is kept until
// the game ends and then deleted; an idle one goes at once.
void releaseGameProcess(QProcess *process)
{
    if (process->state() == QProcess::NotRunning) {
        delete process;
        return;
    }
    // Held until exit: what still runs then is left running.
    static auto *const running = new QSet<QProcess *>;
    // The process is also the context of the connection below, so the handler goes away with it.
    running->insert(process);
    QObject::connect(process, &QProcess::stateChanged, process, [process](QProcess::ProcessState state) {
        if (state != QProcess::NotRunning)
            return;
        running->remove(process);
        // Deferred, because this runs inside a signal of the very process to be deleted.
        process->deleteLater();
    });
}

} // namespace

// The game must not be null: its identifier and uninstaller are read at once. The install keeps
// the pointer without owning it.
Install::Install(Game *pGame)
{
    // Created without a parent, since the object may have to outlive this install; see
    // releaseGameProcess.
    m_pGameProcess = new Platform::ProgramFileProcess;
    m_pGame = pGame;
    m_logContext.setName(pGame->getIdentifier());
    Logging::ObjectNDC ndc(m_logContext);
    m_strUninstaller = pGame->getUninstaller();
    LOG_TRACE("Created Install %1", Logging::pointerText(this));
}

Install::~Install()
{
    Logging::ObjectNDC ndc(m_logContext);
    // Has to come before releaseGameProcess: reset cuts all connections of the process, and would
    // otherwise also cut the handler that deletes it once the game ends.
    reset();
    // The uninstaller is ended with the install; its end must not reach an
    // install being destroyed.
    m_uninstallProcess.disconnect(this);
    releaseGameProcess(m_pGameProcess);
    m_pGameProcess = nullptr;
    LOG_TRACE("Destructed Install %1", Logging::pointerText(this));
}

void Install::reset()
{
    m_bInstalled = false;
    m_bStartRequested = false;
    m_strInstallPath.clear();
    m_strExecutable.clear();
    m_strVersion = QStringLiteral("0.0.0.0");
    m_strRegistryKey.clear();
    // Set directly rather than through setState, so a reset sends no stateChanged.
    m_iState = NONE;
    m_iPreviousState = NONE;
    m_strSetupFile.clear();
    m_pGameProcess->disconnect();
    while (!m_lstAppMutexWatchers.isEmpty())
        delete m_lstAppMutexWatchers.takeFirst();
    deleteAndCleanupDownload();
    deleteAndCleanupSetup();
    cleanupPatchInfo();
    m_bPatchInfoReady = false;
    // From here on the getters that ask the game answer with an empty text or false, as they check
    // for null.
    m_pGame = nullptr;
}

void Install::deleteAndCleanupSetup()
{
    if (!m_pSetup)
        return;
    // Cut off first, so that nothing the setup signals while being destroyed reaches a listener.
    // Clearing the pointer afterwards makes a second call harmless.
    m_pSetup->disconnect();
    delete m_pSetup;
    m_pSetup = nullptr;
}

// Setting the current state again does nothing, and the previous state is kept. Going from
// Installed to Starting sends "Installed" and "Starting", in that order.
void Install::setState(State iState)
{
    LOG_TRACE("Install::setState %1", int(iState));
    if (iState != m_iState) {
        LOG_TRACE("real Install::setState");
        // Both fields are updated before the signal, so a handler that asks the install sees the
        // new pair.
        m_iPreviousState = m_iState;
        m_iState = iState;
        const QString strNew = getStateName();
        const QString strPrevious = stateToName(m_iPreviousState);
        emit stateChanged(this, strPrevious, strNew);
    }
    LOG_TRACE("done Install::setState");
}

// A name outside this list is ignored without a message. That includes "None" and "Uninstalling",
// which stateToName can return but which cannot be set by name.
void Install::setStateByName(const QString &strState)
{
    static const QList<QPair<QString, State>> settable = {
        {QStringLiteral("Downloading"), DOWNLOADING},
        {QStringLiteral("DownloadPaused"), DOWNLOADPAUSED},
        {QStringLiteral("Downloaded"), DOWNLOADED},
        {QStringLiteral("DownloadFailed"), DOWNLOADFAILED},
        {QStringLiteral("DownloadResumeFailed"), DOWNLOADRESUMEFAILED},
        {QStringLiteral("Installing"), INSTALLING},
        {QStringLiteral("Installed"), INSTALLED},
        {QStringLiteral("InstallFailed"), INSTALLFAILED},
        {QStringLiteral("Starting"), STARTING},
        {QStringLiteral("Started"), STARTED},
        {QStringLiteral("StartFailed"), STARTFAILED},
        {QStringLiteral("Pending"), PENDING},
        {QStringLiteral("CheckingForPatch"), CHECKINGFORPATCH},
        {QStringLiteral("PatchFound"), PATCHFOUND},
        {QStringLiteral("PatchStarting"), PATCHSTARTING},
        {QStringLiteral("Patching"), PATCHING},
        {QStringLiteral("PatchingPaused"), PATCHINGPAUSED},
        {QStringLiteral("PatchFailed"), PATCHFAILED},
    };
    for (const auto &entry : settable) {
        if (entry.first == strState) {
            setState(entry.second);
            return;
        }
    }
}

QString Install::stateToName(int iState)
{
    // Indexed by the state's number, so the order must follow the State enumeration; a state added
    // there needs its name at the same position here.
    static const QString names[SIZE] = {
        kNoneName,
        QStringLiteral("Downloading"),
        QStringLiteral("DownloadPaused"),
        QStringLiteral("Downloaded"),
        QStringLiteral("DownloadFailed"),
        QStringLiteral("DownloadResumeFailed"),
        kNoneName,
        QStringLiteral("Installing"),
        QStringLiteral("Installed"),
        QStringLiteral("InstallFailed"),
        QStringLiteral("Starting"),
        QStringLiteral("Started"),
        QStringLiteral("StartFailed"),
        QStringLiteral("CheckingForPatch"),
        QStringLiteral("PatchFound"),
        QStringLiteral("PatchStarting"),
        QStringLiteral("Patching"),
        QStringLiteral("PatchingPaused"),
        QStringLiteral("PatchFailed"),
        QStringLiteral("Pending"),
        QStringLiteral("Uninstalling"),
    };
    // A number outside the table reads as "None" instead of reaching past its end.
    const QString &name = iState >= 0 && iState < SIZE ? names[iState] : kNoneName;
    LOG_DEBUG("Got state name %1", name);
    return name;
}

// Looks for a page for the given state and, failing that, for the nearest lower number that has
// one. Asked for 9, "InstallFailed", with pages for "Installed" and "Downloading" only, it misses
// at 9 and returns the page of 8, "Installed".
QString Install::getWebPage(int iState)
{
    if (!m_pGame)
        return {};
    const QMap<QString, QString> pages = m_pGame->getWebPages();
    LOG_TRACE("getWebPage %1", pages.size());
    if (pages.isEmpty())
        return {};
    // "None" stands at positions 0 and 6, so a page under that name ends the walk at 6 for the
    // states above it, before any download state is tried.
    for (int state = iState; state >= 0; --state) {
        const auto page = pages.constFind(stateToName(state));
        if (page != pages.constEnd())
            return page.value();
    }
    return {};
}

QString Install::getWebPage()
{
    return getWebPage(m_iState);
}

QString Install::getInstallPath()
{
    LOG_TRACE("getInstallPath");
    return m_strInstallPath;
}

Download *Install::getDownload()
{
    LOG_TRACE("Install::getDownload");
    return m_pDownload;
}

// Passes an error on to whoever listens to this install; the state is not changed.
void Install::onError(QString strError)
{
    emit error(strError);
}

void Install::wibble()
{
    LOG_TRACE("wibble %1", Logging::pointerText(this));
}

void Install::wobble()
{
    LOG_TRACE("wobble %1", Logging::pointerText(this));
}

// A flag of its own, not derived from the state: setState does not touch it, so it can stay true
// while the game is starting or being patched.
bool Install::isInstalled()
{
    return m_bInstalled;
}

QString Install::getIdentifier()
{
    LOG_TRACE("Install::getIdentifier");
    return m_pGame ? m_pGame->getIdentifier() : QString();
}

QString Install::getName()
{
    LOG_TRACE("Install::getName");
    return m_pGame ? m_pGame->getName() : QString();
}

QObject *Install::getGameQ()
{
    LOG_TRACE("Install::getGameQ");
    LOG_TRACE("Returning %1", Logging::pointerText(m_pGame));
    return m_pGame;
}

QString Install::getStateName()
{
    LOG_TRACE("Install::getStateName %1", int(m_iState));
    return stateToName(m_iState);
}

// Reaches one step back only. After a reset both the current and the previous state read as
// "None".
QString Install::getPreviousStateName()
{
    LOG_TRACE("Install::getPreviousStateName %1", int(m_iPreviousState));
    return stateToName(m_iPreviousState);
}

QObject *Install::getDownloadQ()
{
    LOG_TRACE("Install::getDownloadQ");
    return m_pDownload;
}

// Null while there is no setup, and again after deleteAndCleanupSetup, so the result should not be
// kept across a reset.
QObject *Install::getSetupQ()
{
    LOG_TRACE("Install::getSetupQ");
    return m_pSetup;
}

bool Install::serverAvailable()
{
    LOG_TRACE("Install::serverAvailable");
    // Without a game the server counts as unavailable.
    return m_pGame && m_pGame->isServerAvailable();
}
