// Install: the start of the game and the following of its run.
#include "install/Install.h"

#include "catalogue/Game.h"
#include "platform/ProgramFileProcess.h"
#include "process/ProcessHelper.h"
#include "process/ProgramRefusalText.h"
#include "settings/StartupArgsMgr.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QFile>

namespace {

// The executable names that the entry's nested map lists to be ended before a start.
QString terminateList(const Game &game, const char *mapName)
{
    // A copy: the default answer is a temporary.
    const std::string names =
        game.getEntryNode().child(mapName, 0).valueOr("client_terminate_launcher", std::string(), 0);
    return QString::fromStdString(names);
}

} // namespace

void Install::requestStartGame()
{
    LOG_TRACE("Install::requestStartGame %1", serverAvailable() ? 1 : 0);
    if (!m_bInstalled || !serverAvailable() || m_iState == PENDING)
        return;
    ProcessHelper::killProcesses(terminateList(*m_pGame, "Settings"));
    ProcessHelper::killProcesses(terminateList(*m_pGame, "LocaleSettings"));
    setState(PENDING);
    m_bStartRequested = true;
    checkForPatches();
}

void Install::startGame()
{
    if (m_iState == STARTING || m_iState == STARTED)
        return;
    setState(STARTING);
    const QString executablePath = getExecutablePath();
    if (!QFile::exists(executablePath)) {
        setState(STARTFAILED);
        emit error(tr("game_executable_not_found_0s0").replace(QStringLiteral("0s0"), executablePath));
        return;
    }
    m_PatchInfo.pause();

    connect(m_pGameProcess, &QProcess::started, this, &Install::onGameStarted);
    connect(m_pGameProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &Install::onGameExited);
    connect(m_pGameProcess, &QProcess::errorOccurred, this, &Install::onGameRunningError);
    m_pGameProcess->setWorkingDirectory(getInstallPath());

    LOG_TRACE("ZZZZZZZZ");
    LOG_INFO("Starting game: %1", executablePath);
    // Each value may hold several arguments; none of them reaches a shell.
    QStringList arguments;
    for (const QString &parameter : m_pGame->getExecParameters()) {
        LOG_DEBUG("Parm: %1", QString::fromLocal8Bit(parameter.toLocal8Bit()));
        arguments << QProcess::splitCommand(parameter);
        LOG_TRACE("Written parm");
    }
    LOG_TRACE("Written newline");
    // No pipes to the client: the game outlives the client's quit.
    m_pGameProcess->setStandardInputFile(QProcess::nullDevice());
    m_pGameProcess->setStandardOutputFile(QProcess::nullDevice());
    m_pGameProcess->setStandardErrorFile(QProcess::nullDevice());
    LOG_TRACE("Running batch file.");
    // What runs is the file checked, opened once: another user who may
    // change it or its folder would run his program as this user.
    Platform::ProgramRefusal refusal;
    if (!m_pGameProcess->startCheckedProgram(executablePath, arguments, &refusal)) {
        LOG_ERROR("Game not started: %1: %2", executablePath, refusal.reason);
        reportGameEnd(QProcess::FailedToStart, ProgramRefusalText::of(refusal));
    }
}

void Install::onGameStarted()
{
    if (m_iState == STARTED)
        return;
    LOG_INFO("Game started");
    StartupArgsMgr *startupArgs = StartupArgsMgr::instance();
    const QString startGameId = startupArgs->getStartGameId();
    if (!startGameId.isEmpty() && m_pGame && startGameId == m_pGame->getIdentifier())
        startupArgs->setStartGameStarted(true);
    setState(STARTED);
    emit gameStarted(this);
}

void Install::onGameExited(int iExitCode, QProcess::ExitStatus)
{
    if (m_iState == INSTALLED)
        return;
    m_pGameProcess->disconnect();
    LOG_INFO("Game exited");
    setState(INSTALLED);
    emit gameExited(this);
    // The list is fetched while the state stays INSTALLED.
    if (iExitCode == 0)
        m_PatchInfo.checkForPatches();
}

void Install::onGameRunningError(QProcess::ProcessError processError)
{
    reportGameEnd(processError, QString());
}

void Install::reportGameEnd(QProcess::ProcessError processError, const QString &refusal)
{
    m_pGameProcess->disconnect();
    setState(INSTALLED);
    emit gameExited(this);
    LOG_ERROR("Game crashed/failed to start. Error code: %1", int(processError));
    const QString name = getName();
    if (processError == QProcess::Crashed)
        emit error(tr("the_game_0s0_crashed").replace(QStringLiteral("0s0"), name));
    else if (processError == QProcess::FailedToStart)
        emit error(withReason(tr("the_game_0s0_failed_to_start").replace(QStringLiteral("0s0"), name), refusal));
}
