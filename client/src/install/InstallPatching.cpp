// Install: the game's patch list, its check and its patching.
#include "install/Install.h"

#include "InstallRegistry.h"

#include "catalogue/Game.h"
#include "settings/Settings.h"
#include "settings/StartupArgsMgr.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

namespace {

// The value the game names under the key, or nothing when it names none.
std::optional<QString> gameValue(const Platform::RegistryStore *store, const QString &name)
{
    if (name.isEmpty())
        return std::nullopt;
    return InstallRegistry::storedText(store, name);
}

// The states in which the game's files are not there to patch: never found,
// uninstalled, being downloaded or being removed.
bool hasNoGameFiles(Install::State state)
{
    switch (state) {
    case Install::NONE:
    case Install::DOWNLOADING:
    case Install::DOWNLOADPAUSED:
    case Install::DOWNLOADED:
    case Install::DOWNLOADFAILED:
    case Install::DOWNLOADRESUMEFAILED:
    case Install::UNINSTALLING:
        return true;
    default:
        return false;
    }
}

} // namespace

void Install::cleanupPatchInfo()
{
    m_PatchInfo.disconnect();
    m_PatchInfo.cleanup();
}

bool Install::initPatchInfo()
{
    Logging::ObjectNDC ndc(m_logContext);
    cleanupPatchInfo();
    m_bPatchInfoReady = false;
    if (!m_pGame || m_strRegistryKey.isEmpty()) {
        LOG_ERROR("initPatchInfo failed %1", m_strRegistryKey);
        return false;
    }

    PatchInfo::InitData data;
    {
        const auto store = InstallRegistry::openKey(m_strRegistryKey);
        if (const auto server = gameValue(store.get(), m_pGame->getPatchServerValue()))
            data.patchServer = *server;
        if (const auto port = gameValue(store.get(), m_pGame->getPatchPortValue()))
            data.port = quint16(port->toUInt());
        if (const auto version = gameValue(store.get(), m_pGame->getVersionValue()))
            data.currentVersion = version->toUInt();
    }
    data.gameIdentifier = m_pGame->getIdentifier();
    data.installPath = m_strInstallPath;
    data.patchListUrl = m_pGame->getPatchInfoUrl();
    data.registryKeyPath = m_strRegistryKey;
    data.versionValueName = m_pGame->getVersionValue();

    connect(&m_PatchInfo, &PatchInfo::signalPatchAvailable, this, &Install::onPatchAvailable);
    connect(&m_PatchInfo, &PatchInfo::started, this, &Install::onPatchingStarted);
    connect(&m_PatchInfo, &PatchInfo::paused, this, &Install::onPatchingPaused);
    connect(&m_PatchInfo, &PatchInfo::resumed, this, &Install::onPatchingResumed);
    connect(&m_PatchInfo, &PatchInfo::done, this, &Install::onPatchingDone);
    connect(&m_PatchInfo, &PatchInfo::failed, this, &Install::onPatchingFailed);
    connect(&m_PatchInfo, &PatchInfo::error, this, &Install::onError);
    connect(&m_PatchInfo, &PatchInfo::downloadProgress, this, &Install::onPatchDownloadProgress);

    m_bPatchInfoReady = m_PatchInfo.init(data);
    return m_bPatchInfoReady;
}

void Install::checkForPatches()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::checkForPatches");
    if (m_iState == CHECKINGFORPATCH)
        return;
    // Only an installed game has files to patch: a check of one that is not
    // (or no longer) there would end in INSTALLED.
    if (!m_bInstalled || hasNoGameFiles(m_iState)) {
        LOG_DEBUG("No patch check: the game is not installed");
        return;
    }
    setState(CHECKINGFORPATCH);
    // A patch list that was never set up would never answer and leave the
    // install checking for good.
    if (!m_bPatchInfoReady) {
        onPatchAvailable(false);
        return;
    }
    m_PatchInfo.checkForPatches();
}

void Install::onPatchAvailable(bool bAvailable)
{
    // A check asked for after the game ended may answer once the install has
    // moved on (uninstalling, started again): the answer is stale then.
    if (m_iState != CHECKINGFORPATCH && m_iState != INSTALLED)
        return;
    if (!bAvailable) {
        setState(INSTALLED);
        if (m_bStartRequested) {
            m_bStartRequested = false;
            startGame();
        }
        return;
    }

    StartupArgsMgr *startupArgs = StartupArgsMgr::instance();
    const QString startGameId = startupArgs->getStartGameId();
    if (!startGameId.isEmpty() && m_pGame && startGameId == m_pGame->getIdentifier()
        && !startupArgs->isStartGameStarted()) {
        emit requestShowWindow();
        emit requestWebPage(this, getWebPage());
    }
    if (Settings::instance()->shouldAutoPatchGames())
        startPatch();
    else
        setState(PATCHFOUND);
}

void Install::startPatch()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::startPatch");
    if (m_iState == PENDING)
        return;
    setState(PENDING);
    m_PatchInfo.start();
}

void Install::pausePatching()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::pausePatching");
    if (m_iState == PATCHING)
        m_PatchInfo.pause();
}

void Install::onPatchingStarted()
{
    setState(PATCHING);
}

void Install::onPatchingResumed()
{
    setState(PATCHING);
}

void Install::onPatchingPaused()
{
    setState(PATCHINGPAUSED);
}

void Install::onPatchDownloadProgress(float fProgress, int iBytesPerSec, int iETA)
{
    emit downloadProgress(fProgress, iBytesPerSec, iETA);
}

void Install::onPatchingProgress(float, int) {}

void Install::onPatchingFailed()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::onPatchingFailed");
    setState(PATCHFAILED);
    setState(INSTALLED);
}

void Install::onPatchingDone()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::onPatchingDone");
    setState(INSTALLED);
    LOG_TRACE("Install::onPatchingDone setState done");
    if (m_bStartRequested) {
        LOG_TRACE("start requested");
        m_bStartRequested = false;
        const QString text = tr("patching_of_0s0_is_done_ready_to_start_game")
                                 .replace(QStringLiteral("0s0"), m_pGame ? m_pGame->getName() : QString());
        // The translator looks up keys only, never a text with a blank: the
        // title's key is an identifier whose English text is "Patching done".
        emit trayMessage(tr("patching_done"), text, QSystemTrayIcon::Information, 5000);
    }
    LOG_TRACE("Install::onPatchingDone done");
}
