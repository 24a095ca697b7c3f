#pragma once

#include "download/DownloadKind.h"
#include "records/StringMultimap.h"
#include "process/ExecRepositoryQt.h"
#include "utils/ObjectContext.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <memory>

// One game of the catalogue in the client's current locale: its names, where
// and how its files are downloaded, what identifies an installation of it,
// its programs and their parameters, and the state of its server, which the
// entry's check program is asked about every five seconds. Filled once by a
// reader, then only read.
class Game final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Game)

public:
    static constexpr int kServerCheckIntervalMs = 5000;
    // The text an unresolved variable leaves in a path.
    static const QString kNotImplemented;

    Game();
    ~Game() override;

    // Fills the game from one catalogue entry of the current locale and
    // starts the server check. A missing required key raises
    // StringMultimap::Exception and leaves the game half filled, its check
    // not started.
    void readFromGameList(const QString &identifier, const StringMultimap &entry);
    // The same, keeping the entry shared instead of copying it (the game list
    // holds every game's entry already).
    void readFromGameList(const QString &identifier, std::shared_ptr<const StringMultimap> entry);
    // Fills the game from an answer map; nothing in the client uses it.
    void readFromVariantMap(const QString &identifier, const QVariantMap &map);

    Q_INVOKABLE QString getUniqueId();
    Q_INVOKABLE QString getIdentifier();
    Q_INVOKABLE QString getName();
    Q_INVOKABLE QString getIntegrationLevel();
    Q_INVOKABLE QString getMappedID(QString id_name);
    Q_INVOKABLE bool isTranslated();
    Q_INVOKABLE qint64 getDownloadSize();
    Q_INVOKABLE qint64 getInstalledSize();

    int integrationLevel() const;
    qint64 getInstallLogSize() const;
    // The row of the table of download kinds the game's source names.
    const DownloadKind &getDownloadKind() const;
    QString getDownloaderName() const;
    bool isTorrentDownload() const;
    // Kept as text: an address type would refuse a torrent reference and
    // re-encode a source name.
    QString getDownloadUrl() const;
    QString getTorrentUrl() const;
    QString getUninstaller() const;
    QString getVersionValue() const;
    QString getPatchInfoUrl() const;
    QString getPatchServerValue() const;
    QString getPatchPortValue() const;
    QStringList getRegistryKeys() const;
    QStringList getRegistryValues() const;
    QStringList getExecutables() const;
    QStringList getExecParameters() const;
    QStringList getSetupParameters() const;
    QStringList getUninstallParameters() const;
    QStringList getHostileAutorunKeys() const;
    QStringList getShortcuts() const;
    QMap<QString, QString> getWebPages() const;
    const StringMultimap &getEntryNode() const;
    bool isServerAvailable();

    QString getVersion() const;
    QString getPrepatchStartupKeyValue() const;
    QString getInternalLocaleName() const;
    QString getServerCheckFileName() const;
    QString getServerCheckChecksum() const;
    qint64 getVersionNumber() const;
    qint64 getTorrentSize() const;
    qint64 getTemporarySpace() const;
    void setUniqueId(const QString &uniqueId);

    QString getSetting(const QString &key) const;
    QString getLocaleSetting(const QString &key) const;

    // The mark "running" under the machine-wide RunningInstallers key, named
    // by the identifier; read and written anew on every call.
    bool isInstallerRunning() const;
    void setInstallerRunning();
    void removeInstallerRunning();

    // Has the downloader delete what it left of the game once the installer
    // file was removed.
    void deleteExtraSetupFiles();
    // Queues for removal what the game's finished download left behind, for
    // a game found installed: a client ended between the installer and the
    // removal leaves it otherwise for good.
    void deleteCompletedDownload();

    // Replaces every variable token of the path, left to right; a value put
    // in is never expanded again.
    QString expandVariables(QString &path);
    QString expandVariable(const QString &token);

signals:
    bool serverStateChanged(bool available);

private slots:
    void timer();

private:
    void onServerCheckDone(const ExecRepositoryQt::ProcInfo &info);
    void readDownloadSource(const StringMultimap &source);
    void readServerCheck(const StringMultimap &entry);

    Logging::ObjectContext m_logContext;
    QString m_uniqueId;
    QString m_identifier;
    QString m_name;
    QString m_version;
    QString m_prepatchStartupKeyValue;
    QString m_internalLocaleName;
    QString m_patchServerValue;
    QString m_patchPortValue;
    QString m_versionValue;
    QString m_patchInfoUrl;
    QString m_uninstaller;
    QString m_serverCheckFileName;
    QString m_serverCheckChecksum;
    qint64 m_serverCheckSize = 0;
    bool m_translated = false;
    QMap<QString, QString> m_webPages;
    QString m_downloadUrl;
    QString m_torrentUrl;
    QStringList m_registryKeys;
    QStringList m_registryValues;
    QStringList m_executables;
    QStringList m_shortcuts;
    QStringList m_setupParameters;
    QStringList m_execParameters;
    QStringList m_uninstallParameters;
    QStringList m_serverCheckParameters;
    QStringList m_hostileAutorunKeys;
    qint64 m_downloadSize = 0;
    qint64 m_torrentSize = 0;
    qint64 m_versionNumber = 0;
    const DownloadKind *m_downloadKind = &DownloadKind::of(Download::HTTP);
    bool m_bServerAvailable = true;
    qint64 m_temporarySpace = 0;
    qint64 m_installLogSize = 0;
    qint64 m_installedSize = 0;
    QTimer m_serverCheckTimer;
    qint8 m_integrationLevel = 0;
    // Never null; the mappings lie within the entry.
    std::shared_ptr<const StringMultimap> m_entry;
    const StringMultimap *m_idMappings;
};
