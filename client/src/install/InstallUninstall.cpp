// Install: running the game's own uninstaller.
#include "install/Install.h"

#include "process/ProgramRefusalText.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace {

// Removes the folder and the folders below it that hold nothing, deepest
// first: anything else in a folder (a file of the user's, a link) keeps it
// and those above it. Links are neither followed nor removed. True when the
// folder is gone.
bool removeEmptyFolders(const QString &folder)
{
    const QFileInfo top(folder);
    if (folder.isEmpty() || top.isSymLink() || !top.isDir())
        return false;
    QStringList below;
    QDirIterator walk(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
    while (walk.hasNext())
        below.append(walk.next());
    // A folder's path is longer than that of the folder holding it.
    std::sort(below.begin(), below.end(),
              [](const QString &left, const QString &right) { return left.size() > right.size(); });
    for (const QString &path : qAsConst(below))
        QDir().rmdir(path);
    return QDir().rmdir(folder);
}

} // namespace

void Install::uninstall()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Install::uninstall");
    if (getState() != INSTALLED)
        return;

    QString commandLine;
    if (m_bUninstallKeyFound) {
        commandLine = m_strUninstallString;
    } else {
        LOG_DEBUG("Trying to find uninstallers in dir \"%1\" which match \"%2\"", m_strInstallPath,
                  m_strUninstaller);
        // An empty folder would be the client's working folder.
        const QStringList uninstallers =
            m_strInstallPath.isEmpty() ? QStringList()
                                       : QDir(m_strInstallPath, m_strUninstaller, QDir::Time, QDir::Files).entryList();
        if (uninstallers.isEmpty()) {
            LOG_ERROR("Cannot uninstall game. No uninstaller found.");
            return;
        }
        LOG_DEBUG("Found uninstallers: %1", uninstallers.join(QStringLiteral(", ")));
        commandLine = QLatin1Char('"') + m_strInstallPath + QLatin1Char('/') + uninstallers.first()
                      + QStringLiteral("\" ")
                      + (m_pGame ? m_pGame->getUninstallParameters() : QStringList()).join(QLatin1Char(' '));
    }

    connectUninstallProcess();

    LOG_DEBUG("Executing %1", commandLine);
    setState(UNINSTALLING);
    // Program and arguments as the command-line form splits them; no shell.
    QStringList arguments = QProcess::splitCommand(commandLine);
    const QString program = arguments.isEmpty() ? QString() : arguments.takeFirst();
    // What runs is the file checked, opened once: another user who may
    // change it or its folder would run his program as this user.
    Platform::ProgramRefusal refusal;
    if (!m_uninstallProcess.startCheckedProgram(program, arguments, &refusal)) {
        LOG_ERROR("Uninstaller not started: %1: %2", program, refusal.reason);
        uninstallFailedToStart(ProgramRefusalText::of(refusal));
    }
}

void Install::connectUninstallProcess()
{
    // The process lives as long as the install and serves every uninstall:
    // a second connection would report one end twice.
    connect(&m_uninstallProcess, &QProcess::stateChanged, this, &Install::onUninstallStateChanged,
            Qt::UniqueConnection);
    connect(&m_uninstallProcess, &QProcess::started, this, &Install::onUninstallStarted, Qt::UniqueConnection);
    connect(&m_uninstallProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &Install::onUninstallDone, Qt::UniqueConnection);
    connect(&m_uninstallProcess, &QProcess::errorOccurred, this, &Install::onUninstError, Qt::UniqueConnection);
}

void Install::onUninstallDone(int exitCode, QProcess::ExitStatus exitStatus)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Uninstall done");
    if (exitStatus == QProcess::CrashExit) {
        // Killed or crashed: whatever it removed, the user hears that it did not end well.
        LOG_ERROR("Uninstaller crashed");
        emit error(tr("the_uninstaller_of_0s0_crashed").replace(QStringLiteral("0s0"), getName()));
    } else if (exitCode != 0) {
        LOG_WARN("Uninstaller ended with exit code %1", exitCode);
    }
    endUninstall();
}

void Install::onUninstError(QProcess::ProcessError error)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_ERROR("Uninstall error %1", int(error));
    // A crash is followed by the process's end, which ends the uninstall;
    // an uninstaller that never ran has no end to wait for.
    if (error == QProcess::FailedToStart)
        uninstallFailedToStart(QString());
}

void Install::uninstallFailedToStart(const QString &refusal)
{
    emit this->error(
        withReason(tr("the_uninstaller_of_0s0_failed_to_start").replace(QStringLiteral("0s0"), getName()), refusal));
    endUninstall();
}

void Install::endUninstall()
{
    // The uninstaller's end says nothing about what it removed (a cancel, a
    // kill): the registry and the disk tell whether the game is still there.
    m_bInstalled = pasteGameRegistry();
    LOG_INFO("Uninstall ended; the game is %1",
             m_bInstalled ? QStringLiteral("still installed") : QStringLiteral("gone"));
    // The folder its download made for it goes with the game when nothing
    // is left in it.
    if (!m_bInstalled && m_pGame) {
        const QString folder =
            m_pGame->getDownloadKind().gameFolder(m_pGame->getIdentifier(), m_pGame->getDownloadUrl());
        if (removeEmptyFolders(folder))
            LOG_INFO("Removed the empty download folder %1", folder);
    }
    setState(m_bInstalled ? INSTALLED : NONE);
    emit uninstallDone(this);
}

void Install::onUninstallStateChanged(QProcess::ProcessState state)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_DEBUG("Uninstall state changed %1", int(state));
}

void Install::onUninstallStarted()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Uninstall started");
}
