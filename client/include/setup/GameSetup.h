#pragma once

#include "setup/Setup.h"
#include "utils/ObjectContext.h"

#include <QString>

class Game;

// Runs one catalogue game's installer: names the installer's settings and log
// files after the game, fills its command line from the game's entry and
// installs into the game's folder below the install folder.
class GameSetup final : public Setup
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GameSetup)

public:
    explicit GameSetup(QString strIdentifier);
    ~GameSetup() override;

    void prepare() override;
    void setExeWithPath(QString strExeWithPath) override;
    bool start() override;
    QString getGameInstallPath();

    // Removes the settings and log files that installers of earlier runs
    // left in the private temporary folder (a client ended while its
    // installer ran), except those of an installer still running.
    static void removeStaleFiles();

private slots:
    void onFileRemoved(QString filename) override;

private:
    // Looked up each time: the catalogue may have replaced the game.
    Game *game();

    Logging::ObjectContext m_logContext;
    const QString m_strIdentifier;
};
