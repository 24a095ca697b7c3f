/*
 * Starts a program under unshare with the loopback interface brought up, and lets a test program
 * rerun itself that way. An environment variable set for the rerun tells the child that it is
 * inside; without it the child's main would start yet another rerun.
 */
#include "PrivateNetwork.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

namespace TestSupport {

bool PrivateNetwork::available()
{
    return ::geteuid() == 0;
}

// exec replaces the shell, so the exit code the process reports is the program's own once it runs.
void PrivateNetwork::start(QProcess &process, const QString &program, const QStringList &arguments)
{
    // The program and its arguments reach the shell as positional parameters,
    // never as part of the script.
    process.start(QStringLiteral("unshare"),
                  QStringList{QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("ip link set lo up && exec \"$0\" \"$@\""), program}
                      + arguments);
}

namespace {
const char kInsideVariable[] = "VLX_PRIVATE_NETWORK";
}

bool PrivateNetwork::inside()
{
    return qEnvironmentVariableIsSet(kInsideVariable);
}

int PrivateNetwork::rerunInside(const QCoreApplication &app)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    start(process, QCoreApplication::applicationFilePath(), app.arguments().mid(1));
    // The wait has no time limit; a failed start or a crash is answered with 1.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return 1;
    return process.exitCode();
}

} // namespace TestSupport
