// Runs the server probe against a listener of its own, for a test that runs
// it in a private network namespace:
//   servercheck_peer <address|none> <port> <servercheck> [probe arguments...]
// Listens on the address and port (none: nowhere), runs the probe with the
// remaining arguments, passes on its standard output and error and ends with
// its exit code (2 when the listener or the probe could not be set up).
#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 3)
        return 2;
    QTcpServer server;
    if (arguments.at(0) != QLatin1String("none")
        && !server.listen(QHostAddress(arguments.at(0)), quint16(arguments.at(1).toUInt()))) {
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
