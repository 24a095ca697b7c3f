// Builds the local-socket instance channel of the given name, as a process of
// the client would.
//
//   pipecomm_peer NAME [--register CMD]... [--serve]
//       registers each command with a handler that prints "got CMD:<argument>";
//       then prints "serving" and, with --serve, answers messages until ended.
//       A channel that is served by another process sends there and ends with
//       exit code 1 before any of that.
#include "FixtureCommon.h"

#include "settings/ClientStartup.h"
#include "shell/PipeComm.h"

#include <cstdio>

namespace {

void answer(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ClientStartup::applyIdentity();
    const Fixture::Options options(argc, argv);
    PipeComm channel(options.all().value(0).toStdString());
    for (const QString &command : options.values(QStringLiteral("--register"))) {
        channel.registerCommand(command.toStdString(), [command](const std::string &argument) {
            answer("got " + command.toUtf8() + ':' + QByteArray::fromStdString(argument));
        });
    }
    answer("serving");
    return options.has(QStringLiteral("--serve")) ? app.exec() : 0;
}
