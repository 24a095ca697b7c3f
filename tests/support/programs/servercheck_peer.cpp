// Runs the server probe against a listener of its own, for a test that runs
// it in a private network namespace:
//   servercheck_peer <address|none|drop> <port> <servercheck> [probe arguments...]
// Listens on the address and port (none: nowhere; drop: on 127.0.0.1 with a
// full accept queue, so that the system drops every further SYN), runs the
// probe with the remaining arguments, passes on its standard output and error
// and ends with its exit code (2 when the listener or the probe could not be
// set up).
#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listener that never accepts, its queue of one filled: the kernel drops
// the SYNs that come after, as a filtering firewall does.
bool listenDropping(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    return listener >= 0 && filler >= 0
           && ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
           && ::listen(listener, 0) == 0
           && ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 3)
        return 2;
    QTcpServer server;
    const quint16 port = quint16(arguments.at(1).toUInt());
    if (arguments.at(0) == QLatin1String("drop")) {
        if (!listenDropping(port)) {
            std::perror("cannot listen");
            return 2;
        }
    } else if (arguments.at(0) != QLatin1String("none") && !server.listen(QHostAddress(arguments.at(0)), port)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    QProcess probe;
    probe.start(arguments.at(2), arguments.mid(3));
    if (!probe.waitForFinished(120000) || probe.exitStatus() != QProcess::NormalExit)
        return 2;
    const QByteArray output = probe.readAllStandardOutput();
    const QByteArray errors = probe.readAllStandardError();
    std::fwrite(output.constData(), 1, std::size_t(output.size()), stdout);
    std::fwrite(errors.constData(), 1, std::size_t(errors.size()), stderr);
    return probe.exitCode();
}
