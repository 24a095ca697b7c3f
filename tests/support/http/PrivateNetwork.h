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
//     PrivateNetwork::start(child, TestSupport::TestPrograms::path(QStringLiteral("probe")), {arg});
class PrivateNetwork final
{
public:
    // What the namespaces hold beyond the network: for a test whose product
    // code also resolves a fixed host name or ends processes by name, a mount
    // namespace (for a hosts file or trusted authorities of its own, see
    // mapToLoopback and trustOnlyAuthority) and a process
    // list of its own.
    enum class Scope { Network, NetworkMountsAndProcesses };

    // Making a network namespace needs root (CI runs as root).
    static bool available();
    static void start(QProcess &process, const QString &program, const QStringList &arguments,
                      Scope scope = Scope::Network);

    // A whole test program can run in one: its main reruns itself there
    // (VLX_PRIVATE_NETWORK_TEST_MAIN), and its tests skip when they are not
    // inside.
    static bool inside();
    // The same program with the same arguments, its output passed through;
    // answers its exit code.
    static int rerunInside(const QCoreApplication &app, Scope scope = Scope::Network);
    // Inside a mount namespace of its own: binds a hosts file over /etc/hosts
    // that maps the names to 127.0.0.1; the file is written into folder.
    static bool mapToLoopback(const QStringList &hostNames, const QString &folder);
    // Inside a mount namespace of its own: binds a certificate folder holding
    // only this authority (a PEM file) over the system's, so that programs
    // started from then on trust it alone; the folder is made in folder.
    static bool trustOnlyAuthority(const QString &certificateFile, const QString &folder);
    // Inside a mount namespace of its own: binds a file holding `content`
    // over the system file (for a user or group database of the test's own);
    // the file is written into folder.
    static bool replaceSystemFile(const QString &systemFile, const QByteArray &content, const QString &folder);
    // Inside a mount namespace of its own: mounts a tmpfs of `bytes` on the
    // folder, for a test that needs a file system that fills up.
    static bool mountSmallDisk(const QString &folder, qint64 bytes);

    // Moves the calling thread, and every thread and child it starts from
    // then on, into a network namespace of its own with loopback up: for a
    // test that talks to a fixed port itself. False when that failed.
    static bool enter();
};

} // namespace TestSupport

// The main of a QtTest program whose every test runs in private namespaces.
#define VLX_PRIVATE_SCOPE_TEST_MAIN(TestObject, scope)                                    \
    int main(int argc, char **argv)                                                       \
    {                                                                                     \
        QCoreApplication app(argc, argv);                                                 \
        if (!TestSupport::PrivateNetwork::inside() && TestSupport::PrivateNetwork::available()) \
            return TestSupport::PrivateNetwork::rerunInside(app, scope);                  \
        TestObject test;                                                                  \
        return QTest::qExec(&test, argc, argv);                                           \
    }
#define VLX_PRIVATE_NETWORK_TEST_MAIN(TestObject) \
    VLX_PRIVATE_SCOPE_TEST_MAIN(TestObject, TestSupport::PrivateNetwork::Scope::Network)
