/*
 * Decides which site the client talks to and builds addresses on it. getEnvironment hashes
 * Base.txt in the working directory and looks the masked digest up in BaseMarker; a missing or
 * unknown marker gives the live site. The URL getters turn the environment into an origin through
 * kSites. The answer is not kept, so each URL call looks at the marker again and follows the
 * working directory set at that time.
 */
#include "settings/Settings.h"

#include "core/Hasher.h"
#include "settings/BaseMarker.h"
#include "utils/Logging.h"
#include "utils/NDC.h"
#include "utils/NamedLogger.h"

#include <QFileInfo>

#include <gcrypt.h>

namespace {

Logging::NamedLogger settingsLogger("Settings");

struct Site
{
    Settings::Environment environment;
    const char *origin;
};

// Remote sites are reached over TLS: their pages are given the script
// bridge. The local site is a developer's own server on this machine.
constexpr Site kSites[] = {
    {Settings::LIVE, "https://live.velmorworks.com"},
    {Settings::QA, "https://qa.velmorworks.net"},
    {Settings::QA2, "https://qa2.velmorworks.net"},
    {Settings::DEV, "https://dev.velmorworks.net"},
    {Settings::DEV2, "https://dev2.velmorworks.net"},
    {Settings::DEVJA, "https://devja.velmorworks.net"},
    {Settings::DEVLOCAL, "http://127.0.0.1"},
};

// Any value outside the table is the live site.
QString originOf(Settings::Environment environment)
{
    for (const Site &site : kSites) {
        if (site.environment == environment)
            return QString::fromLatin1(site.origin);
    }
    // LIVE has to stay the first row of kSites; with another row there, unknown environments would
    // go to that site.
    return QString::fromLatin1(kSites[0].origin);
}

Settings::Environment liveSite()
{
    LOGN_INFO(settingsLogger, "Using live site");
    return Settings::LIVE;
}

} // namespace

log4cxx::Logger *Settings::logger()
{
    return settingsLogger.logger();
}

Settings::Environment Settings::getEnvironment()
{
    const QString path = instance()->workingDir + QStringLiteral("/Base.txt");
    const QFileInfo marker(path);
    if (!marker.exists()) {
        LOGN_DEBUG(settingsLogger, "Base file not present");
        return liveSite();
    }
    // A marker that exists but cannot be read ends the client in the digest.
    const std::string digest = BaseMarker::masked(
        Hasher::toHex(Hasher::hashFile(path.toUtf8().toStdString(), GCRY_MD_WHIRLPOOL)));
    const Environment environment = BaseMarker::environmentOf(digest);
    // LIVE here means that no row matched, so it is logged as an error below, although the client
    // goes on with the live site.
    if (environment != LIVE) {
        LOGN_INFO(settingsLogger, "Base hash correct: %1", QString::fromLatin1(BaseMarker::label(environment)));
        return environment;
    }
    LOGN_ERROR(settingsLogger, "Base hash incorrect: %1", QString::fromStdString(digest));
    return liveSite();
}

QString Settings::getUiBaseUrl()
{
    Logging::ObjectNDC ndc(m_logContext);
    return originOf(getEnvironment()) + QStringLiteral("/ui/");
}

QString Settings::getConfigBaseUrl()
{
    Logging::ObjectNDC ndc(m_logContext);
    return originOf(getEnvironment()) + QStringLiteral("/vlx-config");
}

QString Settings::getGameListUrlFallback()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/GameListUrlFallback");
    QString name;
    if (userSettings->contains(key)) {
        name = userSettings->value(key).toString();
    } else {
        name = QStringLiteral("gamelist.json");
        userSettings->setValue(key, name);
    }
    // Only the file name is stored; the site is put in front on each call, so the same stored name
    // serves every environment. With the default name the address ends in
    // /vlx-config/gamelist.json.
    return getConfigBaseUrl() + QLatin1Char('/') + name;
}
