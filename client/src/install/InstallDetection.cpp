// Install: finding the game in the registry stand-in and on disk.
#include "install/Install.h"

#include "InstallRegistry.h"

#include "catalogue/Game.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QFile>

namespace {

// Decides whether a game is installed and, if so, where its folder and executable are. Detection
// first tries the sub-key for the game's app id below the Uninstall key, then the registry keys
// and values that the game itself lists; in the second search a hit counts only once the file is
// found on disk. The results stay in members of the install, and the executable getters build on
// them later. startOver() runs the detection right after reset() and turns to the download when it
// returns false.
const QString kUninstallKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");

// The Uninstall sub-key of that name, ignoring case, as stored, and the number
// of values below it; the stand-in keeps no sub-key without values.
struct UninstallSubKey
{
    QString storedName;
    int valueCount = 0;
};

// Entries arrive as "subkey/value", so the text before the first slash is compared and each match
// counts as one value. An entry without a slash belongs to no sub-key and is skipped. With no
// match the name stays empty and the count 0, which callers read as "no such key".
UninstallSubKey findSubKey(const QStringList &allKeys, const QString &name)
{
    UninstallSubKey found;
    for (const QString &key : allKeys) {
        const int separator = key.indexOf(QLatin1Char('/'));
        if (separator < 0 || key.leftRef(separator).compare(name, Qt::CaseInsensitive) != 0)
            continue;
        found.storedName = key.left(separator);
        ++found.valueCount;
    }
    return found;
}

} // namespace

bool Install::pasteGameRegistry()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!m_pGame) {
        LOG_ERROR("Game is NULL");
        return false;
    }
    LOG_TRACE("pasteGameRegistry %1", m_pGame->getName());

    // The locale's app id takes precedence; the general setting only fills in when it is empty.
    QString appId = m_pGame->getLocaleSetting(QStringLiteral("app_id"));
    if (appId.isEmpty())
        appId = m_pGame->getSetting(QStringLiteral("app_id"));
    const QStringList exeNames = m_pGame->getExecutables();
    // Cleared on each run, since getExecutable() skips the "realexec" lookup while it is set.
    m_bUninstallKeyFound = false;

    if (!appId.isEmpty()) {
        const auto uninstall = InstallRegistry::openKey(kUninstallKey);
        const QStringList allKeys = uninstall->allKeys();
        const UninstallSubKey byAppId = findSubKey(allKeys, appId);
        // Inno Setup appends "_is1" to the app id for its key: with app id "Foo" and no values
        // below "Foo", the search goes on with "Foo_is1".
        const QString chosenName = byAppId.valueCount > 0 ? appId : appId + QStringLiteral("_is1");
        const UninstallSubKey subKey = findSubKey(allKeys, chosenName);
        const QString keyPath = kUninstallKey + QLatin1Char('\\') + chosenName;
        if (subKey.valueCount == 0) {
            // A game not installed yet: the normal case.
            LOG_DEBUG("Could not find key '%1' in registry", keyPath);
        } else {
            LOG_DEBUG("Registry '%1' has %2 keys", keyPath, subKey.valueCount);
            // Values are read under the spelling found in the store, while m_strRegistryKey keeps
            // the spelling built from the app id.
            const QString prefix = subKey.storedName + QLatin1Char('/');
            m_strInstallPath = uninstall->value(prefix + QStringLiteral("InstallLocation")).toString();
            if (m_strInstallPath.isEmpty())
                m_strInstallPath = uninstall->value(prefix + QStringLiteral("Inno Setup: App Path")).toString();
            m_strExecutable = exeNames.value(0);
            m_strUninstallString = uninstall->value(prefix + QStringLiteral("QuietUninstallString")).toString();
            m_strRegistryKey = keyPath;
            if (QFile::exists(m_strInstallPath + QLatin1Char('/') + m_strExecutable)) {
                m_bUninstallKeyFound = true;
                return true;
            }
        }
    }

    const QStringList keys = m_pGame->getRegistryKeys();
    const QStringList values = m_pGame->getRegistryValues();
    if (keys.isEmpty() || values.isEmpty() || exeNames.isEmpty()) {
        LOG_ERROR("pasteGameRegistry: keys, values or exenames is empty");
        return false;
    }
    // Reached only when the Uninstall key gave no hit; while the installer runs, the game's own
    // keys are not consulted.
    if (m_pGame->isInstallerRunning())
        return false;

    QStringList lstExistingExe;
    QString foundKey;
    for (const QString &key : keys) {
        LOG_TRACE("pasteGameRegistry checking key %1", key);
        if (key.isEmpty())
            continue;
        const auto store = InstallRegistry::openKey(key);
        for (const QString &valueName : values) {
            LOG_TRACE("Checking value %1", valueName);
            const std::optional<QString> stored = InstallRegistry::storedText(store.get(), valueName);
            if (!stored)
                continue;
            QString text = *stored;
            // One kind of separator lets the suffix checks here and the split at the last slash
            // below work on either style of path.
            text.replace(QLatin1Char('\\'), QLatin1Char('/'));
            // A value naming an .exe is taken whole, without consulting exeNames; other text is
            // treated as a folder to which each name is added.
            if (text.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive)) {
                if (QFile::exists(text)) {
                    lstExistingExe.append(text);
                    foundKey = key;
                }
                continue;
            }
            LOG_TRACE("Checking %1 exec name", exeNames.size());
            while (text.endsWith(QLatin1Char('/')))
                text.chop(1);
            for (const QString &exeName : exeNames) {
                const QString candidate = text + QLatin1Char('/') + exeName;
                LOG_TRACE("Checking exec path %1", candidate);
                if (QFile::exists(candidate)) {
                    LOG_TRACE("Path exists");
                    lstExistingExe.append(candidate);
                    foundKey = key;
                } else {
                    LOG_TRACE("Path does not exist");
                }
            }
        }
    }
    if (lstExistingExe.isEmpty()) {
        // A game that is not installed: the normal case before its first install.
        LOG_DEBUG("lstExistingExe is empty");
        return false;
    }
    // The earliest hit wins, so the order of keys, then values, then executable names sets the
    // priority. "C:/Games/Foo/foo.exe" splits into "C:/Games/Foo" and "foo.exe".
    const QString &first = lstExistingExe.first();
    const int lastSlash = first.lastIndexOf(QLatin1Char('/'));
    m_strInstallPath = first.left(lastSlash);
    m_strExecutable = first.mid(lastSlash + 1);
    m_strRegistryKey = foundKey;
    LOG_TRACE("pasteGameRegistry returning true");
    return true;
}

QString Install::getExecutable()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_bUninstallKeyFound)
        return m_strExecutable;
    const QStringList keys = m_pGame ? m_pGame->getRegistryKeys() : QStringList();
    LOG_DEBUG("Registry base size: %1", keys.size());
    const auto store = keys.isEmpty() ? nullptr : InstallRegistry::openKey(keys.first());
    const std::optional<QString> realExec = InstallRegistry::storedText(store.get(), QStringLiteral("realexec"));
    // "realexec" replaces the detected name only while that file exists in the install folder. It
    // is read anew on each call and not stored in m_strExecutable.
    if (realExec && QFile::exists(m_strInstallPath + QLatin1Char('/') + *realExec))
        return *realExec;
    return m_strExecutable;
}

QString Install::getExecutablePath()
{
    return m_strInstallPath + QLatin1Char('/') + getExecutable();
}
