/*
 * Keeps the catalogue data of one game and acts on it. A reader fills the fields, from a variant
 * map or a game list entry; the getters then hand them out, and the cleanup methods pass the
 * identifier and download address to the functions of the download kind. When a check program is
 * set, each timer tick runs it through ExecRepositoryQt, and the result comes back by callback to
 * update the server state and signal a change. The mark of a running installer lies in the
 * registry, so it outlives the object. Mark and cleanup both use the identifier, so a game must be
 * read first.
 */
#include "catalogue/Game.h"

#include "catalogue/CatalogueFunctions.h"
#include "platform/PathSegment.h"
#include "platform/RegistryKeyPath.h"
#include "platform/RegistryReadPass.h"
#include "platform/RegistryStore.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

const QString kRunning = QStringLiteral("running");

// The machine-wide key under which every game's installer-running mark lies.
QString runningInstallersKey()
{
    return QStringLiteral("Software\\%1\\%2\\RunningInstallers")
        .arg(QCoreApplication::organizationName(), QCoreApplication::applicationName());
}

Platform::RegistryStore runningInstallersStore()
{
    return Platform::RegistryStore(Platform::RegistryLocation::Hive::LocalMachine, runningInstallersKey());
}

// Looks the key up in the named child of the entry and falls back to an empty string when it is
// not there.
QString firstChildValue(const StringMultimap &entry, const char *node, const QString &key)
{
    // A copy: the default answer is a temporary.
    const std::string value =
        entry.child(node).valueOr(key.toLocal8Bit().toStdString(), std::string());
    return QString::fromUtf8(value.data(), int(value.size()));
}

} // namespace

const QString Game::kNotImplemented = QStringLiteral("NOT IMPLEMENTED");

namespace {

// One empty entry shared by the games not read from a list, so that m_entry has an object to point
// at and getEntryNode(), getSetting() and getMappedID() need no null check.
const std::shared_ptr<const StringMultimap> &emptyEntry()
{
    static const auto empty = std::make_shared<const StringMultimap>();
    return empty;
}

} // namespace

// m_idMappings takes its address from m_entry, so m_entry must come first in the order of
// declaration, which is the order members are initialised in.
Game::Game() : m_entry(emptyEntry()), m_idMappings(m_entry.get()) {}

// Stopping the timer with the game ends its checks; a run under way reports
// to nobody (the callback holds a guarded pointer).
Game::~Game() = default;

QString Game::getUniqueId()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Game::getUniqueId");
    return m_uniqueId;
}

QString Game::getIdentifier()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Game::getIdentifier %1", m_identifier);
    return m_identifier;
}

QString Game::getName()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Game::getName");
    return m_name;
}

QString Game::getIntegrationLevel()
{
    return QString::number(integrationLevel());
}

QString Game::getMappedID(QString id_name)
{
    // The page names the key: a key of any characters is only not found.
    const StringMultimap::ValueList &values = m_idMappings->values(id_name.toLocal8Bit().toStdString());
    // Gives the first value when the key has several, and a null string when it has none.
    return values.empty() ? QString() : QString::fromUtf8(values.front().data(), int(values.front().size()));
}

bool Game::isTranslated()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Returning isTranslated %1", m_translated);
    return m_translated;
}

qint64 Game::getDownloadSize()
{
    return m_downloadSize;
}

qint64 Game::getInstalledSize()
{
    return m_installedSize;
}

int Game::integrationLevel() const
{
    return m_integrationLevel;
}

qint64 Game::getInstallLogSize() const
{
    return m_installLogSize;
}

const DownloadKind &Game::getDownloadKind() const
{
    return *m_downloadKind;
}

QString Game::getDownloaderName() const
{
    return m_downloadKind->downloaderName;
}

bool Game::isTorrentDownload() const
{
    return m_downloadKind->torrent;
}

QString Game::getDownloadUrl() const
{
    return m_downloadUrl;
}

QString Game::getTorrentUrl() const
{
    return m_torrentUrl;
}

QString Game::getUninstaller() const
{
    return m_uninstaller;
}

QString Game::getVersionValue() const
{
    return m_versionValue;
}

QString Game::getPatchInfoUrl() const
{
    return m_patchInfoUrl;
}

QString Game::getPatchServerValue() const
{
    return m_patchServerValue;
}

QString Game::getPatchPortValue() const
{
    return m_patchPortValue;
}

QStringList Game::getRegistryKeys() const
{
    return m_registryKeys;
}

QStringList Game::getRegistryValues() const
{
    return m_registryValues;
}

QStringList Game::getExecutables() const
{
    return m_executables;
}

QStringList Game::getExecParameters() const
{
    return m_execParameters;
}

QStringList Game::getSetupParameters() const
{
    return m_setupParameters;
}

QStringList Game::getUninstallParameters() const
{
    return m_uninstallParameters;
}

QStringList Game::getHostileAutorunKeys() const
{
    return m_hostileAutorunKeys;
}

QStringList Game::getShortcuts() const
{
    return m_shortcuts;
}

QMap<QString, QString> Game::getWebPages() const
{
    return m_webPages;
}

const StringMultimap &Game::getEntryNode() const
{
    return *m_entry;
}

bool Game::isServerAvailable()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Returning m_bServerAvailable %1", m_bServerAvailable);
    return m_bServerAvailable;
}

QString Game::getVersion() const
{
    return m_version;
}

QString Game::getPrepatchStartupKeyValue() const
{
    return m_prepatchStartupKeyValue;
}

QString Game::getInternalLocaleName() const
{
    return m_internalLocaleName;
}

QString Game::getServerCheckFileName() const
{
    return m_serverCheckFileName;
}

QString Game::getServerCheckChecksum() const
{
    return m_serverCheckChecksum;
}

qint64 Game::getVersionNumber() const
{
    return m_versionNumber;
}

qint64 Game::getTorrentSize() const
{
    return m_torrentSize;
}

qint64 Game::getTemporarySpace() const
{
    return m_temporarySpace;
}

void Game::setUniqueId(const QString &uniqueId)
{
    m_uniqueId = uniqueId;
}

QString Game::getSetting(const QString &key) const
{
    return firstChildValue(*m_entry, "Settings", key);
}

QString Game::getLocaleSetting(const QString &key) const
{
    return firstChildValue(*m_entry, "LocaleSettings", key);
}

// True only when the value under this game's identifier equals the exact text kRunning; any other
// content counts as not running.
bool Game::isInstallerRunning() const
{
    return Platform::RegistryReadPass::open(Platform::RegistryLocation::Hive::LocalMachine, runningInstallersKey())
               ->value(m_identifier)
           == QVariant(kRunning);
}

// The mark is a value named after the game under one key for the whole machine, so marks of
// different games stand side by side and removeInstallerRunning() takes away just this one.
void Game::setInstallerRunning()
{
    Platform::RegistryStore store = runningInstallersStore();
    store.setValue(m_identifier, kRunning);
    store.sync();
}

void Game::removeInstallerRunning()
{
    Platform::RegistryStore store = runningInstallersStore();
    store.remove(m_identifier);
    store.sync();
}

// Called at each tick of the timer that readFromGameList() starts. It only launches the check; the
// answer arrives in onServerCheckDone(). A game without a check program leaves here with its
// server state unchanged.
void Game::timer()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Game %1 timer servercheck=%2", m_identifier, m_serverCheckFileName);
    if (m_serverCheckFileName.isEmpty())
        return;
    // Runs may overlap, and one may end after the game is gone.
    const QPointer<Game> game(this);
    ExecRepositoryQt::instance()->run(
        [game](const ExecRepositoryQt::ProcInfo *info) {
            if (game)
                game->onServerCheckDone(*info);
        },
        m_serverCheckFileName, m_serverCheckParameters);
}

// Only a check that finished with exit code 0 means the server is there: a finished run with code
// 1 and a run that failed to finish both count as unavailable.
void Game::onServerCheckDone(const ExecRepositoryQt::ProcInfo &info)
{
    Logging::ObjectNDC ndc(m_logContext);
    bool available = false;
    if (info.finished) {
        LOG_DEBUG("Exit code is %1", info.exitCode);
        available = info.exitCode == 0;
    } else {
        LOG_DEBUG("Failure code is %1", int(info.failureCode));
    }
    // Checks repeat for as long as the timer runs, so listeners hear of a change and not of every
    // result.
    if (available == m_bServerAvailable)
        return;
    m_bServerAvailable = available;
    emit serverStateChanged(available);
}

// Replaces the tokens in the caller's string itself and returns a copy of it. With the value C:\G
// for its token, {reg_base:Dir}\a.exe becomes C:\G\a.exe: 14 characters at position 0 give way to
// 4, and the search goes on from 4.
QString Game::expandVariables(QString &path)
{
    int from = 0;
    for (;;) {
        const QString token = findVariableToken(path, from);
        if (token.isEmpty())
            return path;
        const int at = path.indexOf(token, from);
        const QString value = expandVariable(token);
        path.replace(at, token.size(), value);
        // Going on behind the inserted value keeps braces inside it from being expanded, which
        // could otherwise loop without end.
        from = at + value.size();
    }
}

// Resolves one token with its braces still on. Only reg_base is known; for another name, a refused
// value name or a value found under no key the answer is kNotImplemented, which expandVariables()
// then puts into the text in place of the token.
QString Game::expandVariable(const QString &token)
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("Expanding variable '%1'", token);
    const QString inner = token.mid(1, token.size() - 2);
    const int colon = inner.indexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? inner : inner.left(colon);
    // Without a colon the whole inner text serves as both name and argument, so {reg_base} asks
    // for a value called reg_base.
    const QString argument = colon < 0 ? inner : inner.mid(colon + 1);
    if (name != QLatin1String("reg_base"))
        return kNotImplemented;
    // The value name comes from the game list: one plain name, never a path
    // into other keys.
    if (!Platform::isPlainPathSegment(argument)) {
        LOG_WARN("Registry value name '%1' is not a plain name", argument);
        return kNotImplemented;
    }
    // The keys are tried in list order and the first that contains the value wins, even if its
    // text is empty. A key that does not parse is passed over.
    for (const QString &base : qAsConst(m_registryKeys)) {
        const auto key = Platform::RegistryKeyPath::parse(base);
        if (!key)
            continue;
        const auto store = Platform::RegistryReadPass::open(key->hive, key->keyPath);
        if (store->contains(argument))
            return store->value(argument).toString();
    }
    return kNotImplemented;
}

// The kind's function answers with a failure text, empty on success; a failure is logged and goes
// no further. For a kind without the function nothing is done.
void Game::deleteExtraSetupFiles()
{
    Logging::ObjectNDC ndc(m_logContext);
    LOG_TRACE("deleteExtraSetupFiles");
    LOG_TRACE("deleter is '%1'", m_downloadKind->downloaderName);
    if (!m_downloadKind->deleteSetupFiles)
        return;
    const QString failure = m_downloadKind->deleteSetupFiles(m_identifier, m_downloadUrl);
    if (!failure.isEmpty())
        LOG_WARN("%1", failure);
}

void Game::deleteCompletedDownload()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (m_downloadKind->deleteCompletedFiles)
        m_downloadKind->deleteCompletedFiles(m_identifier, m_downloadUrl);
    else
        deleteExtraSetupFiles();
}

// Fills the game from a map. Unlike readFromGameList() it starts no server check, leaves m_entry
// alone and does not name the log context. An empty identifier or map changes nothing.
void Game::readFromVariantMap(const QString &identifier, const QVariantMap &map)
{
    if (identifier.isEmpty() || map.isEmpty())
        return;
    m_identifier = identifier;
    // Sizes start again at -1, so a size the map lacks does not keep the number of an earlier
    // read.
    m_downloadSize = -1;
    m_installedSize = -1;
    m_installLogSize = -1;
    m_temporarySpace = -1;

    // These three readers write only when the key is present: a missing key keeps the field as it
    // was, whereas a plain value() would clear it.
    const auto readText = [](const QVariantMap &from, const char *key, QString &into) {
        if (from.contains(QLatin1String(key)))
            into = from.value(QLatin1String(key)).toString();
    };
    const auto readNumber = [](const QVariantMap &from, const char *key, qint64 &into) {
        if (from.contains(QLatin1String(key)))
            into = from.value(QLatin1String(key)).toLongLong();
    };
    const auto readList = [](const QVariantMap &from, const char *key, QStringList &into) {
        if (from.contains(QLatin1String(key)))
            into = from.value(QLatin1String(key)).toStringList();
    };

    readText(map, "realname", m_name);
    readText(map, "prepatch_startup_key_value", m_prepatchStartupKeyValue);
    if (map.contains(QStringLiteral("webpage_per_state"))) {
        const QVariantMap pages = map.value(QStringLiteral("webpage_per_state")).toMap();
        for (auto page = pages.cbegin(); page != pages.cend(); ++page)
            m_webPages.insert(page.key(), page.value().toString());
    }
    const QVariantMap download = map.value(QStringLiteral("download")).toMap();
    if (!download.isEmpty()) {
        readText(download, "http", m_downloadUrl);
        readText(download, "torrent", m_torrentUrl);
        // The map names no kind: a torrent when preferred, else the kind
        // read before unless that was a torrent.
        if (download.value(QStringLiteral("torrentprefered"), false).toBool())
            m_downloadKind = &DownloadKind::of(Download::TORRENT);
        else if (m_downloadKind->torrent)
            m_downloadKind = &DownloadKind::of(Download::HTTP);
        m_torrentSize = download.value(QStringLiteral("torrentsize"), -1).toLongLong();
    }
    // Has to come before the installation block, which may derive the temporary space from this
    // size.
    readNumber(map, "downloadsize", m_downloadSize);
    const QVariantMap installation = map.value(QStringLiteral("installation")).toMap();
    if (!installation.isEmpty()) {
        if (installation.contains(QStringLiteral("version"))) {
            m_version = installation.value(QStringLiteral("version")).toString();
            m_versionNumber = versionTextToNumber(m_version);
        }
        readNumber(installation, "installsize", m_installedSize);
        readNumber(installation, "logsize", m_installLogSize);
        const qint64 temporary = installation.value(QStringLiteral("tmpsize"), 0).toLongLong();
        // Without a positive tmpsize twice the download is assumed: a downloadsize of 500 gives
        // 1000.
        m_temporarySpace = temporary > 0 ? temporary : 2 * m_downloadSize;
        readList(installation, "regkeys", m_registryKeys);
        readList(installation, "regvalues", m_registryValues);
        readList(installation, "filenames", m_executables);
        readList(installation, "shortcuts", m_shortcuts);
        readText(installation, "patchserver_value", m_patchServerValue);
        readText(installation, "patchport_value", m_patchPortValue);
        readText(installation, "version_value", m_versionValue);
        readText(installation, "patchinfourl", m_patchInfoUrl);
    }
}
