#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QProcess;

namespace TestSupport {

// Runs a program in a network namespace of its own, with only the loopback
// interface up. Tests whose product code keeps fixed ports (the local site's
// port 80, the torrent session's 6881-6889) run their client and server there,
// so that they meet no service of this machine and no other test.
//
//     if (!PrivateNetwork::available())
//         QSKIP("a private network namespace needs root");
//     QProcess child;
//     PrivateNetwork::start(child, QStringLiteral(VLX_TEST_BIN "/probe"), {arg});
class PrivateNetwork final
{
public:
    // Making a network namespace needs root (CI runs as root).
    static bool available();
    static void start(QProcess &process, const QString &program, const QStringList &arguments);

    // A whole test program can run in one: its main reruns itself there
    // (VLX_PRIVATE_NETWORK_TEST_MAIN), and its tests skip when they are not
    // inside.
    static bool inside();
    // The same program with the same arguments, its output passed through;
    // answers its exit code.
    static int rerunInside(const QCoreApplication &app);
};

} // namespace TestSupport

// The main of a QtTest program whose every test runs in a private network.
#define VLX_PRIVATE_NETWORK_TEST_MAIN(TestObject)                                         \
    int main(int argc, char **argv)                                                       \
    {                                                                                     \
        QCoreApplication app(argc, argv);                                                 \
        if (!TestSupport::PrivateNetwork::inside() && TestSupport::PrivateNetwork::available()) \
            return TestSupport::PrivateNetwork::rerunInside(app);                         \
        TestObject test;                                                                  \
        return QTest::qExec(&test, argc, argv);                                           \
    }
