// Prints the ids a fresh process hands out: two activities, the first removed,
// then a third. Lets a test see the numbering of a whole run.
#include "core/GlobalStatus.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    GlobalStatus &status = GlobalStatus::instance();
    const qint64 first = status.addProcess("Download");
    const qint64 second = status.addProcess("Install");
    status.removeProcess(first);
    const qint64 third = status.addProcess("Download");
    QTextStream(stdout) << first << ' ' << second << ' ' << third << '\n';
    return 0;
}
