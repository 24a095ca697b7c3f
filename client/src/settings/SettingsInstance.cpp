#include "settings/Settings.h"

#include "platform/ProgramNames.h"
#include "settings/QNetworkCookieJarPermanent.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <cstdlib>

namespace {

// Seen by this user's programs only: its lock file lives in the user's
// runtime folder.
const QString kInstanceMutexName = QStringLiteral("VelmorineLive");
const QString kInstallDirKey = QStringLiteral("InstallDir");

// The launcher of the installation, else the one beside this program.
QString launcherPath(const Platform::SettingsStore &systemSettings)
{
    const QString folder = systemSettings.contains(kInstallDirKey)
                               ? systemSettings.value(kInstallDirKey).toString()
                               : QCoreApplication::applicationDirPath();
    return folder + QLatin1Char('/') + Platform::ProgramNames::launcher();
}

} // namespace

// The client never owns the mutex: holding a handle is what marks it as running.
bool Settings::setMutex(bool exitIfRunning)
{
    Logging::ObjectNDC ndc(m_logContext);
    Platform::NamedMutex::Status status = Platform::NamedMutex::Status::Failed;
    instanceMutex = Platform::NamedMutex::create(kInstanceMutexName, &status);
    if (status == Platform::NamedMutex::Status::Existed) {
        LOG_INFO("Already running, aborting start");
        if (exitIfRunning)
            std::exit(0);
        return false;
    }
    // A client that cannot mark itself still runs, as the only one it knows of;
    // the failure is logged rather than passed over.
    if (status != Platform::NamedMutex::Status::Ok)
        LOG_ERROR("Instance mutex not created (status %1), running without it", int(status));
    return true;
}

QList<quint32> Settings::otherInstanceMutexHolders()
{
    return Platform::NamedMutex::otherHolders(kInstanceMutexName);
}

// Closing the last handle removes the mutex.
void Settings::releaseMutex()
{
    Logging::ObjectNDC ndc(m_logContext);
    instanceMutex.release();
    instanceMutex.close();
}

// Hands the client over to the launcher, which updates the installation and
// starts a new client. What this run still holds in memory (front-end states,
// cookies) is written first: the next client may start and read it before
// this one has finished shutting down.
void Settings::restart()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Restart");
    userSettings->sync();
    QNetworkCookieJarPermanent::saveAll();
    releaseMutex();
    const QString program = launcherPath(systemSettings);
    const QString command = QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(program));
    LOG_DEBUG("Starting command: %1", command);
    // No shell and no arguments; whether it started is not looked at.
    QProcess::startDetached(program, QStringList());
    QCoreApplication::quit();
}
