// Install: the game's installer run through its setup.
#include "install/Install.h"

#include "catalogue/Game.h"
#include "core/GlobalStatus.h"
#include "setup/GameSetup.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

void Install::install()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::install");
    // PENDING is set before the checks below, so a repeated call is ignored until the setup
    // reports its start or a step fails.
    if (m_iState == PENDING)
        return;
    setState(PENDING);
    if (m_strSetupFile.isEmpty()) {
        setState(INSTALLFAILED);
        return;
    }
    // A setup kept from an earlier run is reused with its connections; createAndInitSetup() fails
    // only without a game.
    if (!m_pSetup && !createAndInitSetup()) {
        setState(INSTALLFAILED);
        return;
    }
    m_pSetup->setExeWithPath(m_strSetupFile);
    m_pGame->setInstallerRunning();
    LOG_TRACE("Starting installer %1", m_strSetupFile);
    if (m_pSetup->start()) {
        LOG_TRACE("Started installer");
        return;
    }
    // The setup has passed its reason on through error(QString) already.
    LOG_ERROR("Start installer failed");
    setState(INSTALLFAILED);
}

// An earlier setup is deleted first, and the signals are connected before prepare() so that
// nothing it reports goes unheard.
bool Install::createAndInitSetup()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::createAndInitSetup");
    deleteAndCleanupSetup();
    if (!m_pGame)
        return false;
    m_pSetup = new GameSetup(m_pGame->getIdentifier());
    connect(m_pSetup, &Setup::progress, this, &Install::onInstallProgress);
    connect(m_pSetup, &Setup::started, this, &Install::onInstallStarted);
    connect(m_pSetup, &Setup::done, this, &Install::onInstallDone);
    connect(m_pSetup, &Setup::setupFileRemoved, this, &Install::onSetupFileRemoved);
    connect(m_pSetup, &Setup::error, this, &Install::onError);
    connect(m_pSetup, &Setup::failed, this, &Install::onSetupFailed);
    // Repeating this for each new setup adds no second connection, because these are made unique.
    connectUninstallProcess();
    m_pSetup->prepare();
    return true;
}

void Install::onInstallStarted()
{
    // The id ties onInstallProgress() to this activity until onInstallDone() or onSetupFailed()
    // removes it and resets the id to NoProcess.
    m_iGlobalStatusId = GlobalStatus::instance().addProcess("Install");
    setState(INSTALLING);
    emit installStarted(this);
}

void Install::onInstallProgress(float fProgress)
{
    GlobalStatus::instance().updateStatus(m_iGlobalStatusId, fProgress);
    emit installProgress(fProgress);
}

void Install::onInstallDone()
{
    m_pGame->removeInstallerRunning();
    // The installer's end alone does not prove an install: pasteGameRegistry() decides. On success
    // the order matters: checkForPatches() returns at once unless m_bInstalled is set and the
    // state is one with game files, and it queries the patch list only after initPatchInfo() has
    // succeeded.
    if (pasteGameRegistry()) {
        m_bInstalled = true;
        setState(INSTALLED);
        initPatchInfo();
        checkForPatches();
    } else {
        // INSTALLFAILED is only passed through; the install comes to rest in DOWNLOADED.
        setState(INSTALLFAILED);
        setState(DOWNLOADED);
    }
    // An installer that ended before it was seen to start has no activity.
    if (m_iGlobalStatusId != GlobalStatus::NoProcess) {
        GlobalStatus::instance().removeProcess(m_iGlobalStatusId);
        m_iGlobalStatusId = GlobalStatus::NoProcess;
    }
    emit installDone(this);
}

void Install::onSetupFileRemoved() {}

void Install::onSetupFailed()
{
    m_pGame->removeInstallerRunning();
    // Without started() there is no activity of this run to remove.
    if (m_iGlobalStatusId != GlobalStatus::NoProcess) {
        GlobalStatus::instance().removeProcess(m_iGlobalStatusId);
        m_iGlobalStatusId = GlobalStatus::NoProcess;
    }
    setState(INSTALLFAILED);
    setState(DOWNLOADED);
}
