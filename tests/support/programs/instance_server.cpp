// Serves instance messages under a name in a process of its own, with a
// descriptor limit of the test's choosing:
//
//   instance_server NAME (--limit N | --spare N)
//
// --limit sets the soft limit on open descriptors to N, --spare to the
// descriptors open once it listens plus N. Prints "listening" (or "not
// listening", then ends with 1), then "received <text>" for each text.
#include "FixtureCommon.h"

#include "platform/InstanceMessageServer.h"

#include <sys/resource.h>

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size());
}

bool setDescriptorLimit(rlim_t limit)
{
    rlimit current {};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0)
        return false;
    current.rlim_cur = qMin(limit, current.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &current) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Fixture::Options options(argc, argv);
    Platform::InstanceMessageServer server(
        [](const QByteArray &text) { Fixture::printLine("received " + text); });
    if (!server.listen(options.all().value(0))) {
        Fixture::printLine("not listening");
        return 1;
    }
    const int limit = options.has(QStringLiteral("--limit"))
                          ? options.number(QStringLiteral("--limit"), 1024)
                          : openDescriptors() + options.number(QStringLiteral("--spare"), 0);
    if (!setDescriptorLimit(rlim_t(limit)))
        return 2;
    Fixture::printLine("listening");
    return QCoreApplication::exec();
}
