// Reading one catalogue entry of the game list into a game.
#include "catalogue/Game.h"

#include "network/HttpAuthHosts.h"
#include "process/ExecRepositoryQt.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace {

QString text(const std::string &bytes)
{
    return QString::fromUtf8(bytes.data(), int(bytes.size()));
}

QStringList texts(const StringMultimap &entry, const char *key)
{
    QStringList list;
    for (const std::string &value : entry.values(key))
        list.append(text(value));
    return list;
}

// An entry with children alone, or with keys whose lists are all empty, counts as holding nothing.
bool holdsTextValue(const StringMultimap &entry)
{
    const StringMultimap::Elements &elements = entry.elements();
    return std::any_of(elements.begin(), elements.end(),
                       [](const auto &element) { return !element.second.empty(); });
}

} // namespace

// Copies the entry into a shared one of the game's own, so the caller's may go after the call.
void Game::readFromGameList(const QString &identifier, const StringMultimap &entry)
{
    readFromGameList(identifier, std::make_shared<const StringMultimap>(entry));
}

// Reads a list entry into the game. A source refused by its download kind ends the reading with an
// exception and leaves the fields after it unread. The lists are appended to, not replaced, so
// this is meant for a fresh game.
void Game::readFromGameList(const QString &identifier, std::shared_ptr<const StringMultimap> shared)
{
    const StringMultimap &entry = *shared;
    m_logContext.setName(identifier);
    Logging::ObjectNDC ndc(m_logContext);
    if (identifier.isEmpty() || !holdsTextValue(entry))
        return;

    m_identifier = identifier;
    // Moves the ownership into the game; entry still refers to the same object, which m_entry now
    // keeps alive.
    m_entry = std::move(shared);
    LOG_INFO("Adding server game %1", identifier);

    // Points into the entry just stored, so it holds only as long as m_entry does.
    m_idMappings = &entry.child("ID_Mappings");
    // Has to be filled before the executable is read, because expandVariables() searches these
    // keys.
    m_registryKeys.append(texts(entry, "reg_bases"));
    LOG_DEBUG("Got %1 reg keys", m_registryKeys.size());
    m_name = text(entry.value("loc_name"));
    m_downloadSize = -1;
    m_temporarySpace = -1;
    m_installedSize = -1;
    m_installLogSize = entry.getInt("install_logsize");
    m_internalLocaleName = text(entry.value("int_loc_name"));
    LOG_DEBUG("Set internal locale name '%1'", m_internalLocaleName);
    m_translated = entry.getBool("translated");

    readDownloadSource(entry.child("Source").child("Source"));

    m_registryValues.append(texts(entry, "reg_instdir_keys"));
    LOG_DEBUG("Got %1 instdir keys", m_registryValues.size());
    if (!entry.has("hostile_autorun_keys"))
        LOG_TRACE("No hostile processes field");
    m_hostileAutorunKeys.append(texts(entry, "hostile_autorun_keys"));
    LOG_DEBUG("Got %1 enemy processes", m_hostileAutorunKeys.size());
    QString executable = text(entry.value("executable"));
    m_executables = QStringList{expandVariables(executable)};
    m_execParameters.append(texts(entry, "exec_parms"));
    LOG_DEBUG("Got %1 exec parms", m_execParameters.size());
    m_setupParameters.append(texts(entry, "setup_parms"));
    LOG_DEBUG("Got %1 setup parms", m_setupParameters.size());
    m_installedSize = entry.getInt("installed_size");
    m_uninstaller = text(entry.value("uninstaller"));
    LOG_INFO("uninstaller: %1", m_uninstaller);
    m_integrationLevel = qint8(entry.getInt("integration_level"));
    LOG_INFO("Got integration level %1", int(m_integrationLevel));
    m_uninstallParameters.append(texts(entry, "uninst_parms"));
    LOG_DEBUG("Got %1 uninst parms", m_uninstallParameters.size());
    if (entry.hasChild("PrelaunchCheck"))
        readServerCheck(entry);
    m_versionValue = text(entry.value("reg_version"));

    m_patchInfoUrl = Settings::instance()->getConfigBaseUrl() + QStringLiteral("/empty");
    HttpAuthHosts::instance().allow(QUrl(m_patchInfoUrl));

    // Reached only when nothing above has thrown. The first check comes one interval after the
    // reading, not at once.
    connect(&m_serverCheckTimer, &QTimer::timeout, this, &Game::timer);
    m_serverCheckTimer.start(kServerCheckIntervalMs);
    LOG_DEBUG("Connected timer");
}

// The size is taken even if the type is unknown. The kind is set only once it has accepted the
// source, so an unknown type leaves the earlier kind in place.
void Game::readDownloadSource(const StringMultimap &source)
{
    m_downloadSize = source.getInt("size");
    const std::int64_t type = source.getInt("type");
    const DownloadKind *kind = DownloadKind::forCatalogueType(type);
    if (!kind || !kind->readSource) {
        LOG_WARN("Unknown download type %1; the game has no download source", qint64(type));
        return;
    }
    // What the source gave goes to this game's log.
    const auto note = [this](DownloadKind::NoteLevel level, const QString &line) {
        if (level == DownloadKind::NoteLevel::Debug)
            LOG_DEBUG("%1", line);
        else
            LOG_INFO("%1", line);
    };
    const QString refusal = kind->readSource(source, m_identifier, note, m_downloadUrl, m_torrentUrl);
    // A refusal goes up as an exception, which GameRepository::parseGameList() catches to skip
    // this game and go on with the rest.
    if (!refusal.isEmpty())
        throw std::runtime_error(refusal.toStdString());
    m_downloadKind = kind;
}

// Takes the program and its checksum from the PrelaunchCheck child, but the parameters from the
// entry itself.
void Game::readServerCheck(const StringMultimap &entry)
{
    const StringMultimap &check = entry.child("PrelaunchCheck");
    const StringMultimap &program = check.child("Source");
    const std::string &fileName = program.value("filename");
    m_serverCheckFileName = text(fileName);
    m_serverCheckSize = program.getInt("size");
    const std::string &checksum = check.value("checksum");
    m_serverCheckChecksum = text(checksum);
    m_serverCheckParameters.append(texts(entry, "prelaunch_parms"));
    // Registers the program under the name that timer() later runs, so it must happen before the
    // timer starts.
    ExecRepositoryQt::instance()->addExec(fileName, checksum, qint32(m_serverCheckSize));
}
