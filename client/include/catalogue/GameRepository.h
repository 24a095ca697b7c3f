#pragma once

#include "records/StringMultimap.h"
#include "network/FileFetcherHttp.h"
#include "utils/ObjectContext.h"

#include <QByteArray>
#include <QEventLoop>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Game;

// The process-wide owner of the game catalogue and the page's
// "GameRepository" object. At start-up it fetches the game list, falling back
// to a second address and then to copies of earlier answers in the disk cache,
// and waits for it in a nested event loop in which the client runs on, with
// or without games. It creates one game per entry of the current locale and
// answers the page's questions about locales as text. It announces each game
// it files and removes, so that the layers above follow the catalogue (the
// install repository makes and deletes each game's install).
class GameRepository final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GameRepository)

public:
    static GameRepository *instance();
    ~GameRepository() override;

    // True once a game list was parsed; false when none can be had (then
    // only when the application quits) or the list has no address.
    bool init();
    bool fetchGameList();

    Game *findByIdentifier(QString strIdentifier);
    Game *getAt(int index);
    int count() const;
    bool addGame(const QString &identifier, const StringMultimap &entry);
    bool addGame(const QString &identifier, std::shared_ptr<const StringMultimap> entry);
    bool addGameFromVariantMap(const QString &identifier, const QVariantMap &entry);
    bool removeGame(const QString &identifier);
    bool deleteAllGames();
    bool clear();
    bool parseGameList(const QByteArray &data);
    const StringMultimap &getGameListNode() const;
    void connectErrorSignal(QObject *receiver);

    Q_INVOKABLE QObject *findByIdentifierFE(QString strIdentifier);
    Q_INVOKABLE QString getLocales();
    Q_INVOKABLE QString localesForGame(QString game);
    Q_INVOKABLE QString gamesForLocale(QString locale);
    Q_INVOKABLE QString localeMatrix();

signals:
    // Emitted once the game is filed.
    void gameAdded(Game *game);
    // Emitted while the game is still filed, before it is deleted.
    void gameRemoved(Game *game);
    void error(QString);
    void gameListIsParsed();
    void noGameListAvailable();

private slots:
    void fetchedGameList(int, QVariantMap);
    void onGameListFileFetchDone(QByteArray byteArray);
    void onGameListFileFetchFailed();
    void handleNoGameListAvailableAndQuitLoop();

private:
    GameRepository();
    // The game list's cached answer for the address, handed to the parse;
    // false when the cache has none.
    bool loadCachedCopy(const QString &address, const char *logLine);
    const StringMultimap &currentLocaleNode() const;
    // Files a new game filled by read, unless the identifier is empty, taken
    // or not a plain name.
    bool fileGame(const QString &identifier, const std::function<void(Game &, const QString &)> &read);

    Logging::ObjectContext m_logContext;
    bool m_bGameListAvailable = false;
    QEventLoop m_eventLoop;
    int m_iRequestId = 0;
    QMap<QString, Game *> m_mapGames;
    FileFetcherHttp m_fileFetcher;
    // Never null; each game of the list shares its own entry in it.
    std::shared_ptr<const StringMultimap> m_gameList;
    std::map<std::string, std::vector<std::string>> m_mapLocaleGames;
};
