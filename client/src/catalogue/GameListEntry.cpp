// Reading one catalogue entry of the game list into a game.
#include "catalogue/Game.h"

#include "download/DownloadExternal.h"
#include "network/HttpAuthHosts.h"
#include "process/ExecRepositoryQt.h"
#include "settings/Settings.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr int kDownloadTypeExternalHttp = 1;
constexpr int kDownloadTypeTorrent = 2;
constexpr int kDownloadTypeExternal = 3;

const QString kExternalDownloaderName = QStringLiteral("Hydrafetch");
const QString kTorrentDownloaderName = QStringLiteral("TorrentDownloader");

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

bool holdsTextValue(const StringMultimap &entry)
{
    const StringMultimap::Elements &elements = entry.elements();
    return std::any_of(elements.begin(), elements.end(),
                       [](const auto &element) { return !element.second.empty(); });
}

} // namespace

void Game::readFromGameList(const QString &identifier, const StringMultimap &entry)
{
    m_logContext.setName(identifier);
    Logging::ObjectNDC ndc(m_logContext);
    if (identifier.isEmpty() || !holdsTextValue(entry))
        return;

    m_identifier = identifier;
    m_entry = entry;
    LOG_INFO("Adding server game %1", identifier);

    m_idMappings = entry.child("ID_Mappings");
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

    connect(&m_serverCheckTimer, &QTimer::timeout, this, &Game::timer);
    m_serverCheckTimer.start(kServerCheckIntervalMs);
    LOG_DEBUG("Connected timer");
}

void Game::readDownloadSource(const StringMultimap &source)
{
    m_downloadSize = source.getInt("size");
    switch (source.getInt("type")) {
    case kDownloadTypeExternalHttp: {
        const std::string &location = source.value("location");
        const std::string &fileName = source.value("filename");
        StringMultimap record;
        record.add("primary_filename", fileName);
        record.add("type", DownloadExternal::kDownloaderType);
        record.add("url", location);
        LOG_INFO("Download type is HTTP");
        LOG_INFO("URL: %1", text(location));
        LOG_INFO("filename: %1", text(fileName));
        const QString sourceName = m_identifier + QLatin1Char('_') + Settings::instance()->getLocale();
        // A name that is taken or unsafe would leave the game downloading
        // someone else's files, or none.
        if (!DownloadExternal::addSource(sourceName.toLocal8Bit().toStdString(), record))
            throw std::runtime_error("External download source refused");
        m_downloadUrl = sourceName;
        m_downloaderName = kExternalDownloaderName;
        m_torrentDownload = false;
        break;
    }
    case kDownloadTypeExternal:
        LOG_INFO("Download type is EXTERNAL");
        m_downloadUrl = text(source.value("location"));
        LOG_INFO("URL: %1", m_downloadUrl);
        m_torrentDownload = false;
        m_downloaderName = kExternalDownloaderName;
        break;
    case kDownloadTypeTorrent:
        LOG_DEBUG("Got torrent Download");
        m_downloadUrl = text(source.value("location"));
        LOG_INFO("URL: %1", m_downloadUrl);
        // name|digest|address; a shorter reference names no address.
        m_torrentUrl = m_downloadUrl.section(QLatin1Char('|'), 2, 2);
        LOG_INFO("Torrent URL: %1", m_torrentUrl);
        HttpAuthHosts::instance().allow(QUrl(m_torrentUrl));
        m_torrentDownload = true;
        m_downloaderName = kTorrentDownloaderName;
        break;
    default:
        break;
    }
}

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
    ExecRepositoryQt::instance()->addExec(fileName, checksum, qint32(m_serverCheckSize));
}
