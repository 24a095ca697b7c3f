// Stands in for a game's executable. Options (others are ignored, as a game
// ignores what it does not know):
//   --record FILE   write the arguments, working folder, ids, what would end
//                   it later (parent-death signal, alarm) and the
//                   descriptors above the standard three it was started with
//                   ("inherited") as JSON; a program that passes no --record
//                   (the launcher starting the client) names the file in
//                   VLX_GAME_RECORD; the record then also holds the program's
//                   own path
//   --remove FILE   remove the file after the record, as an uninstaller
//                   does; repeatable
//   --run-ms MS     keep running this long
//   --wait-for FILE keep running until FILE exists
//   --hang          keep running until ended
//   --crash         end by abort()
//   --leak          lose memory before ending (the sanitizer build reports it)
//   --exit CODE     exit code (default 0)
//   --uid N         run as user N, group N and no other groups from the
//                   start (exit 2 when refused), for a test run as root
#include "FixtureCommon.h"

int main(int argc, char **argv)
{
    const QJsonArray inherited = Fixture::inheritedDescriptors();
    const Fixture::Options options(argc, argv);
    if (options.has(QStringLiteral("--uid")) && !Fixture::becomeUser(qPrintable(options.value(QStringLiteral("--uid")))))
        return 2;
    QCoreApplication app(argc, argv);
    if (options.has(QStringLiteral("--record")))
        Fixture::writeRecord(options.value(QStringLiteral("--record")), options,
                             {{QStringLiteral("inherited"), inherited}});
    else
        Fixture::writeRecord(qEnvironmentVariable("VLX_GAME_RECORD"), options,
                             {{QStringLiteral("program"), QCoreApplication::applicationFilePath()},
                              {QStringLiteral("inherited"), inherited}});
    for (const QString &path : options.values(QStringLiteral("--remove")))
        QFile::remove(path);
    QThread::msleep(options.number(QStringLiteral("--run-ms"), 0));
    Fixture::waitForFile(options.value(QStringLiteral("--wait-for")));
    Fixture::finish(options);
}
