// Ends like the launcher's start-up: the rollback check with the first
// argument, then the client with the arguments from the second on. Writes
// "went on" on standard output when the check found no rollback to carry out.
// VLX_MARKER_DEADLINE_MS shortens the marker's deadline for a test.
#include "VLXInstallChecker.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    const QStringList arguments = app.arguments();
    const VLXInstallChecker checker({});
    bool shortened = false;
    const int deadlineMs = qEnvironmentVariableIntValue("VLX_MARKER_DEADLINE_MS", &shortened);
    if (checker.runRollbackCheck(arguments.value(1).toStdWString(),
                                 shortened ? std::chrono::milliseconds(deadlineMs) : VLXInstallChecker::kMarkerDeadline))
        return 0;
    std::printf("went on\n");
    std::fflush(stdout);
    std::vector<std::wstring> clientArguments;
    for (const QString &argument : arguments.mid(2))
        clientArguments.push_back(argument.toStdWString());
    checker.startClient(std::string(), clientArguments, false);
    return 0;
}
