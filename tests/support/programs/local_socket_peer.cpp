// Connects to the local socket at the path given, writes the text given and
// waits until the other end closes the connection (at most the fixtures'
// longest hang). Exit code 0 after a close, 1 when it could not connect.
#include "FixtureCommon.h"

#include <QLocalSocket>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Fixture::Options options(argc, argv);
    QLocalSocket socket;
    socket.connectToServer(options.all().value(0));
    if (!socket.waitForConnected(Fixture::kLongestHangMs))
        return 1;
    socket.write(options.all().value(1).toUtf8());
    socket.waitForBytesWritten(Fixture::kLongestHangMs);
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(Fixture::kLongestHangMs);
    return 0;
}
