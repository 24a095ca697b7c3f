// Sets up a fresh torrent manager in one of the situations below and prints
// what it logged (one "LEVEL message" line each), then "= name value" lines
// read back from its session. Meant to run inside a private network.
//   torrent_setup_probe stored|none|portsTaken|noRouter
// noRouter gives the network a default route through a gateway that never
// answers, as most networks have no router that maps ports, and logs until
// the session has given up mapping its port (some 160 s).
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/logs/LogCapture.h"
#include "torrent/TorrentManager.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

void print(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
}

void printSetting(const lt::settings_pack &settings, const char *name, int key)
{
    const bool isDefault = lt::default_settings().get_int(key) == settings.get_int(key);
    print(QStringLiteral("= %1 %2").arg(QLatin1String(name),
                                         isDefault && settings.get_int(key) != 0
                                             ? QStringLiteral("default")
                                             : QString::number(settings.get_int(key))));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ClientStartup::applyIdentity();
    if (!ClientStartup::initCrypto())
        return 2;
    QCoreApplication::setApplicationName(QStringLiteral("Velmorine Live"));
    const QString mode = app.arguments().value(1);

    std::vector<std::unique_ptr<QTcpServer>> taken;
    if (mode == QLatin1String("stored")) {
        // Stored out of order: the set-up goes by the keys' byte order.
        Settings::instance()->setFEState(QStringLiteral("P2PloadingDirection"), QStringLiteral("download"));
        Settings::instance()->setFEState(QStringLiteral("P2PUploadRate"), QStringLiteral("5"));
        Settings::instance()->setFEState(QStringLiteral("P2PDownloadRate"), QStringLiteral("10"));
        Settings::instance()->setFEState(QStringLiteral("P2PAllowedConnections"), QStringLiteral("40"));
    } else if (mode == QLatin1String("portsTaken")) {
        // Those already in use (by the calling test's own manager) are taken too.
        for (quint16 port = 6881; port <= 6889; ++port) {
            taken.push_back(std::make_unique<QTcpServer>());
            if (!taken.back()->listen(QHostAddress::AnyIPv4, port)
                && taken.back()->serverError() != QAbstractSocket::AddressInUseError)
                return 3;
        }
    } else if (mode == QLatin1String("noRouter")) {
        const QList<QStringList> gateway{{"link", "add", "vlxgw0", "type", "veth", "peer", "name", "vlxgw1"},
                                         {"addr", "add", "10.77.0.2/24", "dev", "vlxgw0"},
                                         {"link", "set", "vlxgw0", "up"},
                                         {"link", "set", "vlxgw1", "up"},
                                         {"route", "add", "default", "via", "10.77.0.1"}};
        for (const QStringList &arguments : gateway) {
            if (QProcess::execute(QStringLiteral("ip"), arguments) != 0)
                return 5;
        }
    }

    LogCapture log;
    TorrentManager *manager = TorrentManager::instance();
    if (TorrentManager::instance() != manager)
        return 4;
    // Time for a few passes of the 200 ms timer, if it runs.
    QTest::qWait(1000);
    if (mode == QLatin1String("noRouter")) {
        const auto givenUp = [&log] {
            return !log.messages().filter(QStringLiteral("could not map port using UPnP")).isEmpty();
        };
        if (!QTest::qWaitFor(givenUp, 240000))
            return 6;
        QTest::qWait(1000);
    }

    const QStringList lines = log.leveledMessages(QStringLiteral("TorrentManager"));
    for (const QString &line : lines)
        print(line);
    const bool passes = !lines.filter(QStringLiteral("TRACE Processing torrent alerts")).isEmpty();
    print(QStringLiteral("= passes %1").arg(passes ? QStringLiteral("yes") : QStringLiteral("no")));
    const lt::settings_pack settings = manager->session().get_settings();
    printSetting(settings, "connections_limit", lt::settings_pack::connections_limit);
    printSetting(settings, "download_rate_limit", lt::settings_pack::download_rate_limit);
    printSetting(settings, "upload_rate_limit", lt::settings_pack::upload_rate_limit);
    printSetting(settings, "unchoke_slots_limit", lt::settings_pack::unchoke_slots_limit);
    const std::string agent = settings.get_str(lt::settings_pack::user_agent);
    print(QStringLiteral("= user_agent %1")
              .arg(agent == lt::default_settings().get_str(lt::settings_pack::user_agent)
                       ? QStringLiteral("default")
                       : QString::fromStdString(agent)));
    return 0;
}
