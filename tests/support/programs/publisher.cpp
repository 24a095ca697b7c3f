// The local publisher of the demo and of the whole-system tests
// (TestSupport::DemoPublisher): serves the local site on 127.0.0.1 until it
// is ended. Port 80 is the local site's: run it inside a private network
// namespace.
//   publisher <folder> [--port P] [--app-version V] [--game-record FILE]
//             [--game-run-ms MS] [--peer-port P] [--web-seed URL] [--no-seeder]
// --web-seed names URL as the torrent's web seed (it serves the folder's
// "seed"); --no-seeder seeds the torrent nowhere.
// Prints "Publisher ready: <front-end address>" once it serves, or the reason
// on standard error and ends with 1.
#include "FixtureCommon.h"
#include "support/demo/DemoPublisher.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Fixture::Options options(argc, argv);
    if (options.all().isEmpty() || options.all().first().startsWith(QLatin1String("--"))) {
        std::fputs("usage: publisher <folder> [--port P] [--app-version V] [--game-record FILE] "
                   "[--game-run-ms MS] [--peer-port P] [--web-seed URL] [--no-seeder]\n",
                   stderr);
        return 2;
    }
    TestSupport::DemoPublisher::Options settings;
    settings.folder = QDir(options.all().first()).absolutePath();
    settings.appVersion = options.value(QStringLiteral("--app-version"), settings.appVersion);
    settings.gameRecord = options.value(QStringLiteral("--game-record"));
    settings.gameRunMs = options.number(QStringLiteral("--game-run-ms"), settings.gameRunMs);
    settings.peerPort = quint16(options.number(QStringLiteral("--peer-port"), settings.peerPort));
    settings.webSeed = options.value(QStringLiteral("--web-seed"));
    settings.seeded = !options.has(QStringLiteral("--no-seeder"));
    TestSupport::DemoPublisher publisher(settings);
    if (!publisher.start(quint16(options.number(QStringLiteral("--port"), 80)))) {
        std::fprintf(stderr, "publisher: %s\n", qPrintable(publisher.errorText()));
        return 1;
    }
    Fixture::printLine("Publisher ready: " + publisher.server().url(QStringLiteral("/ui/")).toEncoded());
    return app.exec();
}
