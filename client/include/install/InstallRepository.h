#pragma once

#include "install/Install.h"
#include "utils/ObjectContext.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

class Download;
class Game;

// The process-wide register of installs, one per catalogue game, filed by
// game identifier in QString order. It follows the catalogue, creating and
// deleting the install of each game the catalogue announces; it tells which install a download announced by the download
// repository belongs to, and asks every installed game for patches each hour.
// The page's "InstallRepository" object.
class InstallRepository final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstallRepository)
    Q_PROPERTY(int iCount READ count)

public:
    static constexpr int kPatchCheckIntervalMs = 3600000;

    static InstallRepository *instance();

    // Creates, files and announces the game's install, then initialises it.
    bool add(Game *game);
    // Announces the install while it is still filed, then deletes it.
    bool remove(Game *game);
    Install *findByIdentifier(const QString &identifier);
    Install *findByIndex(int index);
    // Deletes every install without a signal.
    bool clear();
    void connectToDownloadRepository();

signals:
    void downloadAdded(Install *);
    void downloadRemoved(Install *);
    void added(Install *);
    void removed(Install *);

public slots:
    void onDownloadAdded(Download *download);
    void onDownloadRemoved(Download *download);

private slots:
    void checkForPatches();

public:
    Q_INVOKABLE QObject *findByIdentifierQ(QString strIdentifier);
    Q_INVOKABLE QObject *findByIndexQ(int iIndex);
    Q_INVOKABLE int count();

private:
    InstallRepository();
    ~InstallRepository() override;
    void followCatalogue();

    Logging::ObjectContext m_logContext;
    QMap<QString, Install *> m_mapInstalls;
    QTimer m_timerPatchCheck;
};
