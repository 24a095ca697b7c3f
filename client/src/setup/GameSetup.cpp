#include "setup/GameSetup.h"

#include "catalogue/Game.h"
#include "catalogue/GameRepository.h"
#include "core/TextReplacer.h"
#include "download/DownloadRepository.h"
#include "platform/PathSegment.h"
#include "platform/PrivateTempFolder.h"
#include "platform/ProcessArguments.h"
#include "platform/ProgramFile.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The names of an installer's files: prefix, game identifier, suffix.
const QString kFilePrefix = QStringLiteral("innoGameSetup");

Logging::NamedLogger setupLogger("GameSetup");

} // namespace

GameSetup::GameSetup(QString strIdentifier) : m_strIdentifier(std::move(strIdentifier))
{
    m_logContext.setName(m_strIdentifier);
    LOG_TRACE("GameSetup::GameSetup %1", m_strIdentifier);
}

GameSetup::~GameSetup() = default;

Game *GameSetup::game()
{
    Game *pGame = GameRepository::instance()->findByIdentifier(m_strIdentifier);
    if (!pGame)
        LOG_ERROR("Game %1 is not in the catalogue", m_strIdentifier);
    return pGame;
}

void GameSetup::prepare()
{
    Logging::ObjectNDC ndc(m_logContext);
    Setup::prepare();
    // The files keep fixed names, so they live in this user's own folder.
    QString problem;
    const QString folder = Platform::PrivateTempFolder::ensure(&problem);
    if (folder.isEmpty()) {
        LOG_ERROR("No private temporary folder for the installer's files: %1", problem);
    } else {
        const QString base = folder + QLatin1Char('/') + kFilePrefix + m_strIdentifier;
        setInfPath(base + QStringLiteral(".inf"));
        setLogPath(base + QStringLiteral(".log"));
        QFile::remove(getInfPath());
        QFile::remove(getLogPath());
    }
    LOG_INFO("Log file is at %1", getLogPath());

    Game *pGame = game();
    if (!pGame)
        return;
    m_setupParameters = pGame->getSetupParameters();
    TextReplacer replacer;
    replacer.addConst(QStringLiteral("logname"), getLogPath());
    replacer.addConst(QStringLiteral("infname"), getInfPath());
    for (QString &parameter : m_setupParameters) {
        LOG_TRACE("Setup parm pre-replace: '%1'", parameter);
        parameter = replacer.replace(parameter);
        LOG_TRACE("Setup parm post-replace: '%1'", parameter);
    }
    setInstallPath(getGameInstallPath());
    setExpectedLogSize(pGame->getInstallLogSize());
}

void GameSetup::removeStaleFiles()
{
    const QString folder = Platform::PrivateTempFolder::ensure();
    if (folder.isEmpty())
        return;
    const QFileInfoList files = QDir(folder).entryInfoList(
        {kFilePrefix + QStringLiteral("*.log"), kFilePrefix + QStringLiteral("*.inf")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo &file : files) {
        // Only regular files of ours; an installer that runs was given its
        // files' names.
        if (file.isSymLink() || !file.isFile() || Platform::anyProcessArgumentHolds(file.filePath()))
            continue;
        if (QFile::remove(file.filePath()))
            LOGN_INFO(setupLogger, "Removed the stale installer file %1", file.filePath());
    }
}

QString GameSetup::getGameInstallPath()
{
    Game *pGame = game();
    if (!pGame)
        return QString();
    QString folder = Settings::instance()->getLocalInstallDir();
    if (folder.isEmpty())
        folder = Settings::getDefaultInstallDir();
    // The name comes from the catalogue: one folder below the install folder.
    return folder + QLatin1Char('/') + Platform::toPlainPathSegment(pGame->getName());
}

void GameSetup::setExeWithPath(QString strExeWithPath)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("GameSetup::setExeWithPath %1", strExeWithPath);
    Setup::setExeWithPath(strExeWithPath);
}

bool GameSetup::start()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!checkSetupFile())
        return false;
    if (!game()) {
        setState(FAILED);
        return false;
    }
    setInstallPath(getGameInstallPath());
    if (QFile::exists(getInfPath()) && !QFile::remove(getInfPath())) {
        setState(INFFILEFAILED);
        emit error(tr("could_not_create_inf_file"));
        return false;
    }
    if (!createInfFile()) {
        setState(INFFILEFAILED);
        emit error(tr("could_not_create_inf_file"));
        return false;
    }
    // A downloaded file carries no execute bit here; without it every
    // installer would fail to start and be judged corrupted. A link in its
    // place is not followed: the start refuses it.
    Platform::addOwnerExecute(m_strExeWithPath);

    launchSetupFile();
    return true;
}

void GameSetup::onFileRemoved(QString filename)
{
    // The remover reports every file it removes: the game's clean-up follows
    // the removal of this setup's own file only.
    if (filename != getExeWithPath())
        return;
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("GameSetup::onFileRemoved");
    Setup::onFileRemoved(filename);
    Game *pGame = game();
    if (!pGame)
        return;
    // A download of the game started again since this installation writes
    // the files the clean-up would remove; its own end leaves them to the
    // next installation.
    if (DownloadRepository::instance()->contains(m_strIdentifier)) {
        LOG_INFO("Not cleaning up after the installation: a download of the game has started again");
        return;
    }
    pGame->deleteExtraSetupFiles();
}
