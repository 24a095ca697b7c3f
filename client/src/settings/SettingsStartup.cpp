/*
 * Completes the settings once per run, as soon as the working folder is known: game-list keys,
 * client identifier, last version, first-run values and the two certificate tables.
 * setWorkingDirectory drives it all and picks initKnownUser or initNewUser by whether the storage
 * key exists. StartupArgsMgr has to have parsed the arguments before, since the first-run values
 * come from there.
 */
#include "settings/Settings.h"

#include "settings/StartupArgsMgr.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QSslCertificate>

namespace {

const QString kGameListStorageKey = QStringLiteral("MainApp/GameListStorage");
const QString kGameListUrlKey = QStringLiteral("MainApp/GameListUrl");
const QString kGameListNameKey = QStringLiteral("MainApp/GameListName");
const QString kSystemLocaleKey = QStringLiteral("MainApp/SystemLocale");
const QString kClientIdKey = QStringLiteral("MainApp/ClientID");

// The publisher's two server domains; their wildcard certificates carry
// "*." and the domain as common name.
const QStringList kServerDomainPatterns = {QStringLiteral("*.velmorworks.com"),
                                           QStringLiteral("*.velmorworks.net")};

// The game-list address and name a user's keys are refreshed with.
// The address is kept as joined: the front-end address ends with "/ui/".
QString gameListUrl(Settings &settings)
{
    // A base ending in "/ui/" gives "/ui/../vlx-config", which resolves to "vlx-config" beside the
    // "ui" folder.
    return settings.getUiBaseUrl() + QStringLiteral("../vlx-config");
}

// With the locale "DEU_deu" the name is "Gamelist_DEU_deu". With none stored, getLocale stores the
// default on the way.
QString gameListName(Settings &settings)
{
    return QStringLiteral("Gamelist_") + settings.getLocale();
}

} // namespace

// Later calls return true without looking at their folder; the flag is set at the very end, after
// every step has run.
bool Settings::setWorkingDirectory(const QString &dir)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (workingDirectorySet)
        return true;
    LOG_INFO("Setting working directory to %1", dir);
    // First, since the game-list address below depends on the marker file
    // in the working folder.
    setWorkingDir(dir);
    QCoreApplication::setApplicationName(QStringLiteral("VelmorineLive"));

    // Both branches write this key, so a user is new only until the first start has passed here.
    if (userSettings->contains(kGameListStorageKey))
        initKnownUser();
    else
        initNewUser();

    if (isAppVersionChanged())
        setAppVersionAtLastStart(getAppVersion());

    setPreferredInstallDir(userSettings->value(QStringLiteral("MainApp/PreferredInstallDir")).toString());

    StartupArgsMgr *args = StartupArgsMgr::instance();
    // Left in the system settings: the locale, and the game named after "-start", which is empty
    // when that option is missing.
    if (args->has("-first")) {
        LOG_TRACE("Setting first run values ");
        systemSettings.setValue(QStringLiteral("start_locale"), getLocale());
        systemSettings.setValue(QStringLiteral("start_game"), args->value("-start"));
    } else {
        LOG_TRACE("Not setting first run values");
    }

    initSslWhitelists();
    workingDirectorySet = true;
    return true;
}

// Address and name are overwritten at each start, so they follow a changed front-end address or
// locale. An existing client identifier is kept.
void Settings::initKnownUser()
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->setValue(kGameListStorageKey, QStringLiteral("Http"));
    userSettings->setValue(kGameListUrlKey, gameListUrl(*this));
    userSettings->setValue(kGameListNameKey, gameListName(*this));
    if (userSettings->value(kClientIdKey).toString().isEmpty())
        generateClientID();
    userSettings->sync();
}

// Keeps a system locale, address or name that is already stored, but makes a client identifier in
// any case.
void Settings::initNewUser()
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->setValue(kGameListStorageKey, QStringLiteral("Http"));
    if (!userSettings->contains(kSystemLocaleKey))
        userSettings->setValue(kSystemLocaleKey, QLocale::system().name());
    if (!userSettings->contains(kGameListUrlKey))
        userSettings->setValue(kGameListUrlKey, gameListUrl(*this));
    if (!userSettings->contains(kGameListNameKey))
        userSettings->setValue(kGameListNameKey, gameListName(*this));
    generateClientID();
    userSettings->sync();
}

void Settings::initSslWhitelists()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_INFO("Initializing SSL error whitelists");
    const QList<QSslError> hostErrors = {QSslError(QSslError::NoError, QSslCertificate(QByteArray()))};
    const QSet<QSslError::SslError> certificateErrors = {QSslError::HostNameMismatch,
                                                         QSslError::CertificateNotYetValid,
                                                         QSslError::CertificateExpired};
    // The keys are the wildcard texts themselves, so a lookup by a full host name finds nothing.
    // Inserting replaces an entry, so a second run would not add to the tables.
    for (const QString &pattern : kServerDomainPatterns) {
        sslHostWhitelist.insert(pattern, hostErrors);
        sslCertificateWhitelist.insert(pattern, certificateErrors);
    }
}

const QHash<QString, QList<QSslError>> &Settings::getSslHostWhitelist() const
{
    return sslHostWhitelist;
}

const QHash<QString, QSet<QSslError::SslError>> &Settings::getSslCertificateWhitelist() const
{
    return sslCertificateWhitelist;
}
