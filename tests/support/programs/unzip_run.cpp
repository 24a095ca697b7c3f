// Unpacks an archive into a folder with UnZipThread, as a patch does inside
// the client, and prints what the thread reports, one line per signal, as
// UnZipRecorder writes them ("started 3 1200", "error <text>", "done"). It
// is built on the unpacking alone (vlx_unpack), so that it starts as fast as
// unpacking allows: bench_unzip times it against other unpackers.
//
//     unzip_run [--uid N] archive folder
//
// --uid N: runs as user N, group N and no other groups from the start, for a
// test run as root that needs a user's permissions.
// Exits 0 after done(), 1 after failed(), 2 on bad arguments.
#include "FixtureCommon.h"
#include "setup/UnZipThread.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void print(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--uid") == 0) {
        if (!Fixture::becomeUser(argv[2])) {
            std::fprintf(stderr, "unzip_run: cannot become user %s\n", argv[2]);
            return 2;
        }
        first = 3;
    }
    if (argc != first + 2) {
        std::fprintf(stderr, "usage: unzip_run [--uid N] archive folder\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    UnZipThread worker;
    QObject::connect(&worker, qOverload<int, qint64>(&UnZipThread::started), &app,
                     [](int count, qint64 size) { print(QStringLiteral("started %1 %2").arg(count).arg(size)); });
    QObject::connect(&worker, &UnZipThread::progress, &app, [](int unpacked, int count, qint64 bytes, qint64 size) {
        print(QStringLiteral("progress %1 %2 %3 %4").arg(unpacked).arg(count).arg(bytes).arg(size));
    });
    QObject::connect(&worker, &UnZipThread::error, &app,
                     [](const QString &message) { print(QStringLiteral("error ") + message); });
    QObject::connect(&worker, &UnZipThread::failed, &app, [&app] {
        print(QStringLiteral("failed"));
        app.exit(1);
    });
    QObject::connect(&worker, &UnZipThread::done, &app, [&app] {
        print(QStringLiteral("done"));
        app.exit(0);
    });
    worker.setPaths(QString::fromLocal8Bit(argv[first]), QString::fromLocal8Bit(argv[first + 1]));
    worker.start(QThread::InheritPriority);
    const int code = app.exec();
    worker.quit();
    worker.wait();
    return code;
}
