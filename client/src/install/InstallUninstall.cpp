// Install: running the game's own uninstaller.
#include "install/Install.h"

#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>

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
    m_uninstallProcess.start(program, arguments, QIODevice::ReadWrite);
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

void Install::onUninstallDone(int, QProcess::ExitStatus)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Uninstall done");
    setState(NONE);
    emit uninstallDone(this);
}

void Install::onUninstError(QProcess::ProcessError error)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_ERROR("Uninstall error %1", int(error));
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
