/*
 * Reads and writes the client's settings in two stores: a machine-wide one, which is only read
 * here, and a per-user one. Several getters of per-user values store their default on the first
 * read, mostly through the matching setter, so a read can write. Setters call sync after each
 * write instead of leaving the value to the store's destruction. The translators get their locale
 * through the shared object that instance() builds. The organization and application names select
 * both stores, so they must be set before the first use.
 */
#include "settings/Settings.h"

#include "core/LocaleProvider.h"
#include "platform/AutostartEntry.h"
#include "settings/ClientStartup.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>

#include <gcrypt.h>

namespace {

using Scope = Platform::SettingsStore::Scope;

const QString kWindowsGroup = QStringLiteral("Windows");

// Deployment values of the publisher's servers; the credentials can be
// replaced per installation through the machine-wide store.
const QString kDefaultHttpAuthUser = QStringLiteral("velivefe");
const QString kDefaultHttpAuthPassword = QStringLiteral("Vq9vA5kc4RdB0aBv");
const QString kDefaultPatchListSalt = QStringLiteral("r8#Kq2!vZ5m@Tx7$Lp3%Wd");
const QString kDefaultWwwFolder = QStringLiteral("http://download.velmorworks.com/vlx");

// Written as hex, so a generated ID has twice as many characters: 64.
constexpr int kClientIdBytes = 32;

// The translators in core answer in the stored locale, read on every call.
QString storedLocale()
{
    // instance() builds the settings if they do not exist yet, so installing this function before
    // main does not open the stores.
    return Settings::instance()->getLocale();
}

// Installed as the program starts, wherever the settings are linked, so that
// no translation comes before it.
[[maybe_unused]] const bool localeSourceInstalled = (LocaleProvider::install(&storedLocale), true);

} // namespace

Settings *Settings::instance()
{
    // Built on the first call, which leaves the program time to set the organization and
    // application names the constructor reads; names set after that call do not change which
    // stores are open.
    static Settings settings;
    return &settings;
}

Settings::Settings()
    : systemSettings(Scope::System, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName())
{
    setObjectName(QStringLiteral("Settings"));
    userSettings = std::make_unique<Platform::SettingsStore>(
        Scope::User, QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

// The per-user store goes first; destroying it writes what it still holds.
Settings::~Settings()
{
    userSettings.reset();
}

QString Settings::getAppVersion()
{
    Logging::ObjectNDC ndc(m_logContext);
    // A version in the machine-wide store wins over the one built into the program.
    return systemSettings.value(QStringLiteral("AppVersion"), ClientStartup::applicationVersion())
        .toString();
}

QString Settings::getKID()
{
    Logging::ObjectNDC ndc(m_logContext);
    return systemSettings.value(QStringLiteral("KID")).toString();
}

void Settings::setKID(const QString &kid)
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->setValue(QStringLiteral("MainApp/KID"), kid);
    userSettings->sync();
}

QString Settings::getFirstLoginDate()
{
    Logging::ObjectNDC ndc(m_logContext);
    return systemSettings.value(QStringLiteral("start_date"), QString()).toString();
}

QString Settings::getSourceGame()
{
    Logging::ObjectNDC ndc(m_logContext);
    return systemSettings.value(QStringLiteral("start_game"), QString()).toString();
}

QString Settings::getSourceLocale()
{
    Logging::ObjectNDC ndc(m_logContext);
    return systemSettings.value(QStringLiteral("start_locale"), QString()).toString();
}

QString Settings::getActionOnClose()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/ActionOnCloseWindow");
    if (userSettings->contains(key))
        return userSettings->value(key).toString();
    const QString action = QStringLiteral("Minimize");
    setActionOnClose(action);
    return action;
}

void Settings::setActionOnClose(const QString &actionOnClose)
{
    Logging::ObjectNDC ndc(m_logContext);
    // The comparison is case-sensitive: "quit" is dropped without a message and the earlier choice
    // stays. The getter does not check again and returns the stored text as it is.
    if (actionOnClose != QLatin1String("Quit") && actionOnClose != QLatin1String("Minimize"))
        return;
    userSettings->setValue(QStringLiteral("MainApp/ActionOnCloseWindow"), actionOnClose);
    userSettings->sync();
}

bool Settings::isStartingWithWindows()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/IsStartingWithWindows");
    if (userSettings->contains(key))
        return userSettings->value(key).toBool();
    // The setter does more than store false: it also removes the autostart entry, so the first
    // read on a new installation can change the system.
    setStartWithWindows(false);
    return false;
}

void Settings::setStartWithWindows(bool isStarting)
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->setValue(QStringLiteral("MainApp/IsStartingWithWindows"), isStarting);
    userSettings->sync();
    // The entry holds the path the program runs from now, so it is written again on each call with
    // true, even when the stored flag does not change.
    Platform::AutostartEntry entry(QCoreApplication::applicationName());
    if (isStarting)
        entry.write(QCoreApplication::applicationFilePath(), {QStringLiteral("-autostart")});
    else
        entry.remove();
}

bool Settings::shouldAutoPatchGames()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/ShouldAutoPatchGames");
    if (userSettings->contains(key))
        return userSettings->value(key).toBool();
    setShouldAutoPatchGames(true);
    return true;
}

void Settings::setShouldAutoPatchGames(bool bAuto)
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->setValue(QStringLiteral("MainApp/ShouldAutoPatchGames"), bAuto);
    userSettings->sync();
}

void Settings::setClientID(const QString &strUUID)
{
    Logging::ObjectNDC ndc(m_logContext);
    if (strUUID.isEmpty())
        return;
    userSettings->setValue(QStringLiteral("MainApp/ClientID"), strUUID);
    userSettings->sync();
}

QString Settings::getClientID()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Settings::getClientID");
    const QString id = userSettings->value(QStringLiteral("MainApp/ClientID")).toString();
    LOG_TRACE("Settings::getClientID %1", id);
    return id;
}

// Replaces a stored ID without asking; a caller that wants to keep one must look at getClientID
// first. libgcrypt must have been set up before, as ClientStartup::initCrypto does.
void Settings::generateClientID()
{
    Logging::ObjectNDC ndc(m_logContext);
    QByteArray bytes(kClientIdBytes, Qt::Uninitialized);
    gcry_randomize(bytes.data(), size_t(bytes.size()), GCRY_VERY_STRONG_RANDOM);
    userSettings->setValue(QStringLiteral("MainApp/ClientID"), QString::fromLatin1(bytes.toHex()));
    userSettings->sync();
}

QString Settings::getAppVersionAtLastStart()
{
    Logging::ObjectNDC ndc(m_logContext);
    return userSettings->value(QStringLiteral("MainApp/AppVersionAtLastStart")).toString();
}

void Settings::setAppVersionAtLastStart(const QString &version)
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->setValue(QStringLiteral("MainApp/AppVersionAtLastStart"), version);
    userSettings->sync();
}

// On a first start nothing is stored, so the empty text differs from the version and the answer is
// true. It stays true until setAppVersionAtLastStart stores the current version, so that call has
// to come after the last check.
bool Settings::isAppVersionChanged()
{
    Logging::ObjectNDC ndc(m_logContext);
    return getAppVersion() != getAppVersionAtLastStart();
}

// Joins the arguments into one line, each in quotes and followed by a space: the two arguments a
// and b c become "a" "b c".
void Settings::setStartupArgs(const QStringList &arguments)
{
    Logging::ObjectNDC ndc(m_logContext);
    QString commandLine;
    for (const QString &argument : arguments) {
        commandLine += QLatin1Char('"') + argument + QStringLiteral("\" ");
        LOG_TRACE("Startup arg: %1", argument);
    }
    // Drops the space after the last argument; with no arguments the text is empty and chop leaves
    // it so.
    commandLine.chop(1);
    userSettings->setValue(QStringLiteral("MainApp/StartupArgs"), commandLine);
    userSettings->sync();
    LOG_TRACE("done setStartupArgs");
}

QString Settings::getGameListName()
{
    Logging::ObjectNDC ndc(m_logContext);
    return userSettings->value(QStringLiteral("MainApp/GameListName")).toString();
}

QString Settings::getSystemLocale()
{
    Logging::ObjectNDC ndc(m_logContext);
    return userSettings->value(QStringLiteral("MainApp/SystemLocale")).toString();
}

QString Settings::getGameListStorage()
{
    Logging::ObjectNDC ndc(m_logContext);
    return userSettings->value(QStringLiteral("MainApp/GameListStorage")).toString();
}

QString Settings::getQtRedistVersion()
{
    Logging::ObjectNDC ndc(m_logContext);
    return systemSettings.value(QStringLiteral("QtRedistVersion"), QStringLiteral("4.8.4")).toString();
}

QString Settings::getVcRedistVersion()
{
    Logging::ObjectNDC ndc(m_logContext);
    return systemSettings.value(QStringLiteral("VcRedistVersion"), QStringLiteral("10.0.30319"))
        .toString();
}

QString Settings::getLogThreshold()
{
    Logging::ObjectNDC ndc(m_logContext);
    return Logging::thresholdSetting();
}

QString Settings::getWwwFolder()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/WwwFolder");
    if (userSettings->contains(key))
        return userSettings->value(key).toString();
    // The default is stored on the first read, so a later change of kDefaultWwwFolder does not
    // reach a user who already has the key.
    userSettings->setValue(key, kDefaultWwwFolder);
    userSettings->sync();
    return kDefaultWwwFolder;
}

bool Settings::shouldAskQuitOrMinimize()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/ShouldAskQuitOrMinimize");
    if (userSettings->contains(key))
        return userSettings->value(key).toBool();
    setShouldAskQuitOrMinimize(true);
    return true;
}

void Settings::setShouldAskQuitOrMinimize(bool shouldAsk)
{
    Logging::ObjectNDC ndc(m_logContext);
    userSettings->setValue(QStringLiteral("MainApp/ShouldAskQuitOrMinimize"), shouldAsk);
    userSettings->sync();
}

QString Settings::getSkinDir()
{
    Logging::ObjectNDC ndc(m_logContext);
    const QString key = QStringLiteral("MainApp/SkinDir");
    if (userSettings->contains(key))
        return userSettings->value(key).toString();
    const QString skinDir = QStringLiteral("/skin/vqcore");
    setSkinDir(skinDir);
    return skinDir;
}

void Settings::setSkinDir(const QString &skinDir)
{
    Logging::ObjectNDC ndc(m_logContext);
    // A stored empty value would count as present for getSkinDir, which would then return it
    // instead of the default.
    if (skinDir.isEmpty())
        return;
    userSettings->setValue(QStringLiteral("MainApp/SkinDir"), skinDir);
    userSettings->sync();
}

// The list is kept as numbered keys, FilesToRemove/0, FilesToRemove/1 and so on, and ends at the
// first missing or empty one. With paths at 0 and 1, a new path goes to 2, while a path already at
// 1 is not added again. The numbers must stay without gaps: if 0 were removed, the search would
// stop there and the entries after it would not be compared.
void Settings::addFileToRemove(const QString &path)
{
    Logging::ObjectNDC ndc(m_logContext);
    // An empty entry would mark the end of the list.
    if (path.isEmpty())
        return;
    const QString prefix = QStringLiteral("FilesToRemove/");
    int n = 0;
    QString listed = userSettings->value(prefix + QString::number(n)).toString();
    while (!listed.isEmpty()) {
        if (listed == path)
            return;
        ++n;
        listed = userSettings->value(prefix + QString::number(n)).toString();
    }
    userSettings->setValue(prefix + QString::number(n), path);
    userSettings->sync();
}

// The installation owns these values: they are never written back or logged.
QString Settings::getHttpAuthUser()
{
    return systemSettings.value(QStringLiteral("HttpAuthUser"), kDefaultHttpAuthUser).toString();
}

QString Settings::getHttpAuthPassword()
{
    return systemSettings.value(QStringLiteral("HttpAuthPassword"), kDefaultHttpAuthPassword)
        .toString();
}

QString Settings::getPatchListSalt()
{
    return systemSettings.value(QStringLiteral("PatchListSalt"), kDefaultPatchListSalt).toString();
}

void Settings::setWindowState(const QString &name, const QHash<QString, QVariant> &state)
{
    Logging::ObjectNDC ndc(m_logContext);
    // The whole hash is one value, so saving replaces the earlier state; keys absent from the new
    // hash are gone.
    userSettings->setValue(kWindowsGroup + QLatin1Char('/') + name, state);
    userSettings->sync();
}

QHash<QString, QVariant> Settings::getWindowState(const QString &name)
{
    Logging::ObjectNDC ndc(m_logContext);
    // A window never saved gives an empty hash, so the caller needs its own defaults.
    return userSettings->value(kWindowsGroup + QLatin1Char('/') + name, QVariantHash()).toHash();
}
