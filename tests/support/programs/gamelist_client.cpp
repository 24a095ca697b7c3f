// Runs the client's game-list start-up once, against the local site, and
// reports what it got. Meant to run inside a private network namespace, where
// the test serves the local site's configuration base on port 80.
//   gamelist_client <working folder with a marker>
// Prints one line each: "no game list" when none could be had (the client
// then runs on; a page call answers, and the program quits as a user would),
// the repository's lines about cached copies, "init <true|false>", "games <count>" and
// "locales <answer>". Ends with -1 when init answered false, else 0.
#include "catalogue/GameRepository.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/logs/LogCapture.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!ClientStartup::initCrypto())
        return -1;
    ClientStartup::applyIdentity();
    if (app.arguments().size() != 2)
        return 2;
    LogCapture log;
    Settings::instance()->setWorkingDirectory(app.arguments().at(1));

    GameRepository *repository = GameRepository::instance();
    QObject::connect(repository, &GameRepository::noGameListAvailable, &app, [repository] {
        std::puts("no game list");
        // The client runs on inside the start-up's loop until it is quit.
        QTimer::singleShot(0, repository, [repository] {
            std::printf("running without games: %s\n", qPrintable(repository->getLocales()));
            QCoreApplication::quit();
        });
    });
    const bool parsed = repository->init();
    for (const QString &line : log.leveledMessages(QStringLiteral("GameRepository"))) {
        if (line.contains(QLatin1String("loaded from cache")))
            std::puts(qPrintable(line));
    }
    std::printf("init %s\n", parsed ? "true" : "false");
    std::printf("games %d\n", repository->count());
    std::printf("locales %s\n", qPrintable(repository->getLocales()));
    std::fflush(stdout);
    return parsed ? 0 : -1;
}
