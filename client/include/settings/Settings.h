#pragma once

#include "platform/NamedMutex.h"
#include "platform/SettingsStore.h"
#include "utils/ObjectContext.h"

#include <QHash>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <memory>

class StringMultimap;

namespace log4cxx {
class Logger;
}

// The client's settings: the machine-wide store (written by the installation)
// and the per-user store, every key with its getter and default, and the
// folders, locale and front-end states derived from them. The same object is
// the page's "Settings" object: its signal and its invokable methods, in their
// declared order, are the page's settings interface.
class Settings final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Settings)

public:
    static Settings *instance();
    ~Settings() override;

    // The live site or a test environment, chosen by the marker file
    // "Base.txt" in the working folder, looked at anew on every call.
    enum Environment { LIVE = 0, QA = 1, QA2 = 2, DEV = 3, DEV2 = 4, DEVJA = 5, DEVLOCAL = 6 };
    static Environment getEnvironment();
    // The logger named "Settings", for the static members.
    static log4cxx::Logger *logger();
    QString getUiBaseUrl();
    QString getConfigBaseUrl();
    QString getGameListUrlFallback();

    // The start-up of the settings, once per run; always true.
    bool setWorkingDirectory(const QString &dir);
    // SSL errors that NetworkHelper ignores: by host name or "*." pattern, and
    // by certificate common name. Filled by setWorkingDirectory, then constant.
    const QHash<QString, QList<QSslError>> &getSslHostWhitelist() const;
    const QHash<QString, QSet<QSslError::SslError>> &getSslCertificateWhitelist() const;

    // The page's interface. Order and parameter names are part of it.
    Q_INVOKABLE QString getAppVersion();
    Q_INVOKABLE QString getLocale();
    Q_INVOKABLE QString getKID();
    Q_INVOKABLE void setKID(const QString &);
    Q_INVOKABLE QString getShortLocale();
    Q_INVOKABLE QString getFirstLoginDate();
    Q_INVOKABLE QString getDownloadDir();
    Q_INVOKABLE QString getDownloadDirForGame(const QString &id);
    Q_INVOKABLE QString getDownloadDirFE();
    Q_INVOKABLE QString getActionOnClose();
    Q_INVOKABLE bool isStartingWithWindows();
    Q_INVOKABLE QString getPreferredInstallDir();
    Q_INVOKABLE QString getPreferredInstallDirFE();
    Q_INVOKABLE QString getLocalInstallDirFE();
    Q_INVOKABLE bool shouldAutoPatchGames();
    Q_INVOKABLE void setDownloadDir(const QString &downloadDir);
    Q_INVOKABLE void setDownloadDirFE(const QString &downloadDir);
    Q_INVOKABLE void setActionOnClose(const QString &actionOnClose);
    Q_INVOKABLE void setStartWithWindows(bool isStarting);
    Q_INVOKABLE void setPreferredInstallDir(const QString &strDir);
    Q_INVOKABLE void setPreferredInstallDirFE(const QString &strDir);
    Q_INVOKABLE void setShouldAutoPatchGames(bool bAuto);
    Q_INVOKABLE void setClientID(const QString &strUUID);
    Q_INVOKABLE QString getClientID();
    Q_INVOKABLE void restart();
    Q_INVOKABLE QString getSourceGame();
    Q_INVOKABLE QString getSourceLocale();
    Q_INVOKABLE QString getFEState(const QString &name);
    Q_INVOKABLE void setFEState(const QString &name, const QString &value);

    // Version bookkeeping and identity.
    QString getAppVersionAtLastStart();
    void setAppVersionAtLastStart(const QString &version);
    bool isAppVersionChanged();
    void generateClientID();
    void setStartupArgs(const QStringList &arguments);

    QString getGameListName();
    QString getSystemLocale();
    QString getGameListStorage();
    QString getQtRedistVersion();
    QString getVcRedistVersion();
    QString getLogThreshold();
    QString getWwwFolder();
    bool shouldAskQuitOrMinimize();
    void setShouldAskQuitOrMinimize(bool shouldAsk);
    QString getSkinDir();
    void setSkinDir(const QString &skinDir);
    void addFileToRemove(const QString &path);

    // Credentials the client answers HTTP Basic challenges of the
    // publisher's servers with; machine-wide settings, never written back.
    QString getHttpAuthUser();
    QString getHttpAuthPassword();
    // The secret part of a patch list's request signature; a machine-wide
    // setting, never written back or logged.
    QString getPatchListSalt();

    void setWindowState(const QString &name, const QHash<QString, QVariant> &state);
    QHash<QString, QVariant> getWindowState(const QString &name);

    // Locale.
    void setLocale(const QString &locale);
    QLocale getQLocale();
    // At start: a stored locale outside the table (left by an older version)
    // has no texts, so the default one is stored in its place, with one WARN.
    void replaceUnknownLocale();

    // Folders.
    void setWorkingDir(const QString &dir);
    QString getWorkingDir();
    QString getPeriphExecDir();
    QString getResourcesDir();
    QString getLocalStoragePath();
    QUrl getOfflinePageUrl(const QString &id);
    int getPageLoadTimeout();
    static QString getDefaultInstallDir();
    // The client locales the user can choose, in the order of the table.
    static QStringList selectableLocales();
    QString getLocalInstallDir();
    QString getGameListStorageLocal();
    QString getDefaultDownloadDir();
    QString getUserDownloadsFolder();

    // Single instance: the named mutex "VelmorineLive" marks a running
    // client. False when another client holds it; with exitIfRunning the
    // process ends instead (exit code 0).
    bool setMutex(bool exitIfRunning);
    // The processes other than this one that hold the instance mutex.
    static QList<quint32> otherInstanceMutexHolders();
    void releaseMutex();

    // The stored peer-to-peer states ("FrontEndSettings/P2P..."), each added
    // to states under the name after "P2P".
    void getAllFEStates(StringMultimap &states);

signals:
    void p2pUpdate(const QString &, const QString &);

private:
    Settings();

    void initKnownUser();
    void initNewUser();
    void initSslWhitelists();

    // The stored locale when the locale table knows it, else the default one.
    QString tableLocale();

    // A folder from the page in the client's form, created when missing;
    // empty when it cannot be created.
    static QString createdFolder(const QString &pageDir);

    Logging::ObjectContext m_logContext;
    bool workingDirectorySet = false;
    QHash<QString, QList<QSslError>> sslHostWhitelist;
    QHash<QString, QSet<QSslError::SslError>> sslCertificateWhitelist;
    QString workingDir;
    std::unique_ptr<Platform::SettingsStore> userSettings;
    Platform::SettingsStore systemSettings;
    // Null until setMutex; whatever the creation gave afterwards.
    Platform::NamedMutex instanceMutex;
};
