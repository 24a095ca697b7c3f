// Stands in for a game's executable. Options (others are ignored, as a game
// ignores what it does not know):
//   --record FILE   write the arguments, working folder and ids as JSON
//   --run-ms MS     keep running this long
//   --hang          keep running until ended
//   --crash         end by abort()
//   --exit CODE     exit code (default 0)
#include "FixtureCommon.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Fixture::Options options(argc, argv);
    Fixture::writeRecord(options.value(QStringLiteral("--record")), options);
    QThread::msleep(options.number(QStringLiteral("--run-ms"), 0));
    Fixture::finish(options);
}
