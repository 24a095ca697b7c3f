/*
 * Runs programs through the unshare tool in namespaces of their own and rearranges the system
 * files seen there. rerunInside() starts the current program again with an environment variable
 * set, and inside() looks for that variable. The helpers that mount something go further: they
 * refuse unless its value says that a mount namespace was asked for, so they work only after a
 * rerun with the wider scope. start() alone sets no variable, and neither does enter(), which
 * moves the calling thread instead of starting a program.
 */
#include "support/http/PrivateNetwork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <sched.h>
#include <unistd.h>

namespace TestSupport {

bool PrivateNetwork::available()
{
    return ::geteuid() == 0;
}

// For program "probe" with argument "a" and the network scope, the command is: unshare -n sh -c
// 'ip link set lo up && exec "$0" "$@"' probe a. The shell takes "probe" as $0 and "a" as $@, so
// spaces or quotes in them need no escaping. The program does not run if loopback cannot be
// brought up.
void PrivateNetwork::start(QProcess &process, const QString &program, const QStringList &arguments,
                           Scope scope)
{
    QStringList unshare{QStringLiteral("-n")};
    // The shell stays as the first process of a process namespace, so that
    // orphans left by the test are reaped rather than kept as zombies.
    QString run = QStringLiteral("exec \"$0\" \"$@\"");
    if (scope == Scope::NetworkMountsAndProcesses) {
        // A new process namespace holds only the children of unshare, hence --fork; --mount-proc
        // gives them a /proc that shows their own process list.
        unshare << QStringLiteral("-m") << QStringLiteral("-p") << QStringLiteral("--fork")
                << QStringLiteral("--mount-proc");
        run = QStringLiteral("\"$0\" \"$@\"");
    }
    // The program and its arguments reach the shell as positional parameters,
    // never as part of the script.
    process.start(QStringLiteral("unshare"),
                  unshare
                      + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                    QStringLiteral("ip link set lo up && ") + run, program}
                      + arguments);
}

namespace {
const char kInsideVariable[] = "VLX_PRIVATE_NETWORK";
const char kWithMounts[] = "mounts";
}

bool PrivateNetwork::inside()
{
    // Any value counts, so this is true for both scopes; the mount helpers compare the value
    // itself.
    return qEnvironmentVariableIsSet(kInsideVariable);
}

int PrivateNetwork::rerunInside(const QCoreApplication &app, Scope scope)
{
    QProcess process;
    // Starts from the current environment because setProcessEnvironment() replaces the whole of
    // it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kInsideVariable),
                       scope == Scope::Network ? QStringLiteral("1") : QString::fromLatin1(kWithMounts));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // The first argument is the program's own name, which start() receives separately.
    start(process, QCoreApplication::applicationFilePath(), app.arguments().mid(1), scope);
    // Waits without a time limit; a child that cannot start or that crashes is answered with 1.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return 1;
    return process.exitCode();
}

bool PrivateNetwork::mapToLoopback(const QStringList &hostNames, const QString &folder)
{
    // Never outside a mount namespace of the test's own: the bind would
    // replace the machine's hosts file.
    if (qgetenv(kInsideVariable) != kWithMounts)
        return false;
    const QString path = folder + QStringLiteral("/hosts");
    QFile hosts(path);
    if (!hosts.open(QIODevice::WriteOnly)
        || hosts.write(QStringLiteral("127.0.0.1 localhost %1\n").arg(hostNames.join(QLatin1Char(' '))).toUtf8()) < 0)
        return false;
    // Closing flushes the text to the file before anything reads it through the mount.
    hosts.close();
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), path, QStringLiteral("/etc/hosts")}) == 0;
}

bool PrivateNetwork::replaceSystemFile(const QString &systemFile, const QByteArray &content, const QString &folder)
{
    if (qgetenv(kInsideVariable) != kWithMounts)
        return false;
    // For /etc/passwd the replacement is written as "passwd" in the folder, so two system files
    // with the same base name need different folders.
    const QString path = folder + QLatin1Char('/') + QFileInfo(systemFile).fileName();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), path, systemFile}) == 0;
}

bool PrivateNetwork::trustOnlyAuthority(const QString &certificateFile, const QString &folder)
{
    if (qgetenv(kInsideVariable) != kWithMounts)
        return false;
    // A certificate folder names each authority by the hash of its subject.
    QProcess hash;
    hash.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"),
                                           QStringLiteral("-in"), certificateFile});
    if (!hash.waitForFinished(30000) || hash.exitStatus() != QProcess::NormalExit || hash.exitCode() != 0)
        return false;
    const QString store = folder + QStringLiteral("/certs");
    const QString name = QString::fromLatin1(hash.readAllStandardOutput().trimmed()) + QStringLiteral(".0");
    // QFile::copy() does not overwrite, so a second call with the same certificate and folder
    // fails. The mount hides everything that /etc/ssl/certs held before.
    return QDir().mkpath(store) && QFile::copy(certificateFile, store + QLatin1Char('/') + name)
           && QProcess::execute(QStringLiteral("mount"), {QStringLiteral("--bind"), store, QStringLiteral("/etc/ssl/certs")})
                  == 0;
}

bool PrivateNetwork::mountSmallDisk(const QString &folder, qint64 bytes)
{
    // Never outside a mount namespace of the test's own.
    if (qgetenv(kInsideVariable) != kWithMounts)
        return false;
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                       QStringLiteral("size=%1").arg(bytes), QStringLiteral("tmpfs"), folder})
           == 0;
}

bool PrivateNetwork::enter()
{
    // The order matters: ip runs as a child of this thread and so acts on the new namespace's
    // loopback. If ip fails, the thread has already moved and stays there.
    return available() && ::unshare(CLONE_NEWNET) == 0
           && QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"),
                                                       QStringLiteral("lo"), QStringLiteral("up")})
                  == 0;
}

} // namespace TestSupport
