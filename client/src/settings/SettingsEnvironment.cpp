#include "settings/Settings.h"

#include "core/Hasher.h"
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
    const char *label;
    const char *host;
};

// Remote sites are reached over TLS: their pages are given the script
// bridge. The local site is a developer's own server on this machine.
constexpr Site kSites[] = {
    {Settings::LIVE, "LIVE", "https://live.velmorworks.com"},
    {Settings::QA, "QA", "https://qa.velmorworks.net"},
    {Settings::QA2, "QA2", "https://qa2.velmorworks.net"},
    {Settings::DEV, "DEV", "https://dev.velmorworks.net"},
    {Settings::DEV2, "DEV2", "https://dev2.velmorworks.net"},
    {Settings::DEVJA, "DEVJA", "https://devja.velmorworks.net"},
    {Settings::DEVLOCAL, "DEVLOCAL", "http://127.0.0.1"},
};

const Site &siteOf(Settings::Environment environment)
{
    for (const Site &site : kSites) {
        if (site.environment == environment)
            return site;
    }
    return kSites[0];
}

struct Marker
{
    Settings::Environment environment;
    const char *maskedDigest;
};

// Digest texts of the publisher's marker files, with the mask written in;
// compared in this order.
constexpr Marker kMarkers[] = {
    {Settings::DEVJA, "157886A56AE7154037805C9C808E22FF2BAB980125C8DADDB3D41B22594A58C4"
                      "A4DD2B618E1D6954AF6DD38C3354BC58026E917265B7448281243384F7C30148"},
    {Settings::QA, "FBB6BBFFE1F71B2A28C9D6CF0EA637DCF06AD0CAA6B17B93DC963EB80B04B3E4"
                   "D7EB185DCFCB4E0BDFDFECE62050587705A848C1A39EDCD5DC1DF348DEAF3681"},
    {Settings::QA2, "B54E14D8A1E729A948EF4F2E3C1848196A756D4CABE885A925EACB5628AB0630"
                    "DF888E7697E7F772C8D5F223DF521EFF35446551C74C2D5C0F7B621C07CDAB8A"},
    {Settings::DEV, "1123AE9296A726BE72F9C3C6A5879C81EC6450C7C3577F0BF8B91C3C384177F9"
                    "32CF7F51F7F8F666419BC9753D5E3B2EA917A782168D569260C9E8572CAD4247"},
    {Settings::DEV2, "11605607AE573375A6AEFB7766D1AF7A836CDE4FA99F45AAA327CD0DAB0454A9"
                     "619B98C5585BD3E8F05AFFAE795838AFB42844C5F87E93017FD7277BA6E08CCA"},
    {Settings::DEVLOCAL, "CF27BE85CF17B14FDA1A9A8B448812B74482E53D8F4C1A7113AC456090AAE6C8"
                         "751C47B9E0886B7FB62A8F8A31551F78AA08CC6D99650D068EB6811E5307C877"},
};

struct MaskPosition
{
    int index;
    char character;
};

// Two positions of a digest text that never decide a comparison.
constexpr MaskPosition kMask[] = {{11, '7'}, {90, '5'}};

std::string maskedDigestText(std::string text)
{
    for (const MaskPosition &mask : kMask) {
        if (std::size_t(mask.index) < text.size())
            text[std::size_t(mask.index)] = mask.character;
    }
    return text;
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
    // A marker that cannot be read (a folder of that name, no read access)
    // is no marker of the publisher's: the client stays usable on the live site.
    if (!marker.isFile() || !marker.isReadable()) {
        LOGN_ERROR(settingsLogger, "Base file cannot be read: %1", path);
        return liveSite();
    }
    const std::string digest =
        maskedDigestText(Hasher::toHex(Hasher::hashFile(path.toUtf8().toStdString(), GCRY_MD_WHIRLPOOL)));
    for (const Marker &expected : kMarkers) {
        if (digest == expected.maskedDigest) {
            LOGN_INFO(settingsLogger, "Base hash correct: %1",
                      QString::fromLatin1(siteOf(expected.environment).label));
            return expected.environment;
        }
    }
    LOGN_ERROR(settingsLogger, "Base hash incorrect: %1", QString::fromStdString(digest));
    return liveSite();
}

QString Settings::getUiBaseUrl()
{
    Logging::ObjectNDC ndc(m_logContext);
    return QString::fromLatin1(siteOf(getEnvironment()).host) + QStringLiteral("/ui/");
}

QString Settings::getConfigBaseUrl()
{
    Logging::ObjectNDC ndc(m_logContext);
    return QString::fromLatin1(siteOf(getEnvironment()).host) + QStringLiteral("/vlx-config");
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
    return getConfigBaseUrl() + QLatin1Char('/') + name;
}
