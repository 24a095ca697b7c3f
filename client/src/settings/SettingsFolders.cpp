/*
 * Works out the client's folders and keeps the chosen download and install folders in the per-user
 * store. Paths have two forms: the client's own, and the page's with "\" as separator, which the
 * getters ending in FE return. The FE setters create the folder and pass its canonical path to the
 * plain setters; the FE getters convert what the plain getters return. Folders below the working
 * directory use its value at the time of the call, so setWorkingDir belongs before them.
 */
#include "settings/Settings.h"

#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrlQuery>

namespace {

const QString kDownloadDirKey = QStringLiteral("MainApp/DownloadDirectory");
const QString kPreferredInstallDirKey = QStringLiteral("MainApp/PreferredInstallDir");

// The page works with "\" as its separator, whatever the platform's is.
QString withPageSeparators(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// The page's form of an existing folder: its canonical path; empty when the
// folder does not exist.
QString pageForm(const QString &dir)
{
    return withPageSeparators(QFileInfo(dir).canonicalFilePath());
}

} // namespace

void Settings::setWorkingDir(const QString &dir)
{
    Logging::ObjectNDC ndc(m_logContext);
    // An empty argument keeps the folder already set.
    if (dir.isEmpty()) {
        LOG_INFO("Default working dir is %1", workingDir);
        return;
    }
    LOG_INFO("Setting working dir to %1", dir);
    workingDir = dir;
}

QString Settings::getWorkingDir()
{
    return workingDir;
}

QString Settings::getPeriphExecDir()
{
    return workingDir + QStringLiteral("/PeriphExec");
}

QString Settings::getResourcesDir()
{
    return workingDir + QStringLiteral("/resources");
}

QString Settings::getLocalStoragePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
           + QStringLiteral("/localStorage");
}

QUrl Settings::getOfflinePageUrl(const QString &id)
{
    QUrl url(QStringLiteral("qrc:/offlinePage/index.html"));
    // Without an ID the URL carries no query; with g1 it ends in index.html?game=g1.
    if (!id.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("game"), id);
        url.setQuery(query);
    }
    return url;
}

int Settings::getPageLoadTimeout()
{
    return 30000;
}

QString Settings::getUserDownloadsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QString Settings::getDefaultDownloadDir()
{
    return getUserDownloadsFolder() + QStringLiteral("/Velmorine Live");
}

// Returns the stored folder if it exists or can be created. Otherwise the default is stored in its
// place, so after a failed creation the earlier choice is gone from the settings.
QString Settings::getDownloadDir()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (userSettings->contains(kDownloadDirKey)) {
        const QString dir = userSettings->value(kDownloadDirKey).toString();
        if (QDir(dir).exists()) {
            LOG_DEBUG("Download dir exists.");
            return dir;
        }
        LOG_INFO("Download dir does not exist, creating '%1'", dir);
        if (QDir().mkpath(dir))
            return dir;
        LOG_ERROR("Failed to create download dir. Resorting to default.");
    }
    // Created at once, so that the page's first look at a new installation
    // finds the folder it is told about.
    const QString defaultDir = getDefaultDownloadDir();
    setDownloadDir(defaultDir);
    QDir().mkpath(defaultDir);
    return defaultDir;
}

void Settings::setDownloadDir(const QString &downloadDir)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (downloadDir.isEmpty())
        return;
    userSettings->setValue(kDownloadDirKey, downloadDir);
    userSettings->sync();
}

// The page may send either separator; "\" is read as one here as well.
QString Settings::createdFolder(const QString &pageDir)
{
    const QString dir = QString(pageDir).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QDir().mkpath(dir);
    // Creation has to come first, since canonicalFilePath gives an empty text for a missing
    // folder. If the folder could not be created, that empty text reaches setDownloadDir or
    // setPreferredInstallDir, which ignore it and keep the earlier choice.
    return QFileInfo(dir).canonicalFilePath();
}

void Settings::setDownloadDirFE(const QString &downloadDir)
{
    Logging::ObjectNDC ndc(m_logContext);
    setDownloadDir(createdFolder(downloadDir));
}

QString Settings::getDownloadDirFE()
{
    Logging::ObjectNDC ndc(m_logContext);
    return pageForm(getDownloadDir());
}

QString Settings::getDownloadDirForGame(const QString &id)
{
    Logging::ObjectNDC ndc(m_logContext);
    // Each game and locale has its own folder: g1 with en gives g1_en below the download folder.
    // The subfolder itself is not created here.
    return getDownloadDir() + QLatin1Char('/') + id + QLatin1Char('_') + getLocale();
}

QString Settings::getDefaultInstallDir()
{
    return instance()->workingDir + QStringLiteral("/Games");
}

// Unlike getDownloadDir, this does not check or create the folder. The default is stored on the
// first read, so a later change of the working directory does not move it.
QString Settings::getPreferredInstallDir()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (userSettings->contains(kPreferredInstallDirKey))
        return userSettings->value(kPreferredInstallDirKey).toString();
    const QString defaultDir = getDefaultInstallDir();
    setPreferredInstallDir(defaultDir);
    return defaultDir;
}

void Settings::setPreferredInstallDir(const QString &strDir)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (strDir.isEmpty())
        return;
    LOG_TRACE("Set preferred install dir %1", userSettings->value(kPreferredInstallDirKey));
    userSettings->setValue(kPreferredInstallDirKey, strDir);
    userSettings->sync();
    LOG_TRACE("Set preferred install dir %1", userSettings->value(kPreferredInstallDirKey));
    // The getter calls this method while the key is missing, so this line must stay after
    // setValue; ahead of it the two could call each other without end.
    LOG_INFO("Set preferred install dir %1", getPreferredInstallDir());
}

void Settings::setPreferredInstallDirFE(const QString &strDir)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("setPreferredInstallDirFE pre %1", strDir);
    const QString dir = createdFolder(strDir);
    LOG_TRACE("setPreferredInstallDirFE post %1", dir);
    setPreferredInstallDir(dir);
}

QString Settings::getPreferredInstallDirFE()
{
    Logging::ObjectNDC ndc(m_logContext);
    return pageForm(getPreferredInstallDir());
}

QString Settings::getLocalInstallDir()
{
    Logging::ObjectNDC ndc(m_logContext);
    return getPreferredInstallDir() + QLatin1Char('/') + getLocale();
}

QString Settings::getLocalInstallDirFE()
{
    Logging::ObjectNDC ndc(m_logContext);
    // Only the separators change: pageForm would give an empty text for a locale folder that does
    // not exist yet.
    return withPageSeparators(getLocalInstallDir());
}

QString Settings::getGameListStorageLocal()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/GameListStorageLocal");
    if (userSettings->contains(key))
        return userSettings->value(key).toString();
    // Settled on the first call: the stored path stays the same when the download folder changes
    // later.
    const QString path = getDownloadDir() + QStringLiteral("/gamelistLocal.json");
    userSettings->setValue(key, path);
    return path;
}
