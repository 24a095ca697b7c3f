// Hydrafetch against curl, both from one loopback nginx (sendfile on) on port
// 80 in a private network namespace, in the same run:
//   1. many files of 100 KiB (1000 unless the first argument says otherwise):
//      Hydrafetch probes every file's size once at the start and each file's
//      again before it, 2n HEAD requests curl never sends, so its ratio is
//      taken against a base of curl's wall time plus those probes at the time
//      per request of `curl -I` on one kept-alive connection (goal <= 0.9);
//      the connections Hydrafetch opened for the job (goal: a few, the probes
//      on one kept connection and the transfers on another);
//   2. a run killed at half of the big file, with ten small files, and run
//      again: the bytes sent beyond what was missing, whose goal is one
//      overlap byte per file on disk;
//   3. up to 100 of the small files through a proxy that adds 10 ms each
//      way and a round trip to each new connection, both sides through it:
//      ours over curl's wall time (goal <= 3.3: the size probes cost about
//      two round trips a file beside the transfer's one), and the
//      connections each side opened;
//   4. one file of random bytes, 1 GiB unless the second argument gives
//      another size in MiB: throughput, ours over curl's (goal >= 1.0). It
//      comes last, being the heaviest on a shared machine.
// Each case runs both sides in rounds (5 unless the third argument says
// otherwise), alternating which goes first, each side a cold child process of
// its own with an empty folder whose earlier writes are on disk; every
// download is compared with its source by digest outside the timed part; the
// ratios print as min/median/max over the rounds. A figure that cannot be
// (missing, negative, a probe count other than 2n, a failed or differing
// download) prints "INVALID: <why>" and fails the run instead of a verdict.
// Requests and connections are counted in nginx's log.
#include "BenchCheck.h"
#include "BenchDelayProxy.h"
#include "BenchExec.h"
#include "BenchFigures.h"
#include "BenchPrivateNetwork.h"
#include "BenchNginx.h"
#include "BenchWorkFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <random>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kSmallSize = 100 << 10;
constexpr int kResumeSmallFiles = 10;
constexpr int kRoundTripFiles = 100;
constexpr int kProxyOneWayMs = 10;
const QString kBase = QStringLiteral("http://127.0.0.1/");
// The delaying proxy's address, in front of nginx's.
const QString kProxyBase = QStringLiteral("http://127.0.0.2/");

struct Run
{
    Figures figures;
    bool succeeded = false;
};

// Runs a program in a folder, its standard input from a file (or nothing),
// its standard output dropped; killWhen, asked every 10 ms, ends it early.
Run runMeasured(const QString &program, const QStringList &arguments, const QString &folder,
                const QString &input = QString(), const std::function<bool()> &killWhen = {})
{
    ExecTexts argv(QStringList{program} + arguments);
    const QByteArray folderPath = folder.toLocal8Bit();
    const QByteArray inputPath = input.isEmpty() ? QByteArray("/dev/null") : input.toLocal8Bit();

    Run run;
    QElapsedTimer clock;
    clock.start();
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open(inputPath.constData(), O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::chdir(folderPath.constData()) != 0)
            ::_exit(127);
        ::execvp(argv.data()[0], argv.data());
        ::_exit(127);
    }
    if (child < 0)
        return run;
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t ended = ::wait4(child, &status, killWhen ? WNOHANG : 0, &usage);
        if (ended == child)
            break;
        if (ended < 0)
            return run;
        if (killWhen()) {
            ::kill(child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
            break;
        }
        ::usleep(10000);
    }
    run.figures.wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    run.figures.cpuSeconds = cpuSeconds(usage);
    run.figures.peakRssMiB = double(usage.ru_maxrss) / 1024.0;
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// What nginx answered since a point in its request log.
struct Requests
{
    qint64 heads = 0;
    qint64 gets = 0;
    qint64 bodyBytes = 0;
    qint64 connections = 0; // that the requests came on
};

class RequestLog final
{
public:
    explicit RequestLog(QString path) : m_path(std::move(path)) {}

    // The requests logged since the previous call.
    Requests take()
    {
        Requests seen;
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_offset))
            return seen;
        QSet<QByteArray> connections;
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
            if (fields.size() != 4)
                continue;
            if (fields[0] == "HEAD")
                ++seen.heads;
            else if (fields[0] == "GET")
                ++seen.gets;
            seen.bodyBytes += fields[2].toLongLong();
            connections.insert(fields[3]);
        }
        seen.connections = connections.size();
        m_offset = file.pos();
        return seen;
    }

private:
    QString m_path;
    qint64 m_offset = 0;
};

bool writeRandomFile(const QString &path, qint64 size, std::mt19937_64 &generator)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(int(std::min<qint64>(size, 8 << 20)), Qt::Uninitialized);
    auto *words = reinterpret_cast<quint64 *>(block.data());
    for (qint64 written = 0; written < size; written += block.size()) {
        for (std::size_t i = 0; i < std::size_t(block.size()) / sizeof(quint64); ++i)
            words[i] = generator();
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

// The digest of the named files of a folder, in order.
QByteArray digestOfFiles(const QString &folder, const QStringList &names)
{
    QByteArray all;
    for (const QString &name : names)
        all += digestOf(folder + QLatin1Char('/') + name);
    return all;
}

// Empties a contender's folder and writes the dirty pages out, so that the
// writeback does not slow the next one down.
void settle(const QString &folder)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    ::sync();
}

struct Side
{
    const char *name;
    QString program;
    QStringList arguments;
    QString input; // standard input: the job of ours
    QString folder;
};

// Our side with its job, and curl with every address on one command line.
QList<Side> sides(const QString &hydrafetch, const QString &job, const QStringList &urls, const QString &ours,
                  const QString &theirs)
{
    QStringList curl{QStringLiteral("-sS"), QStringLiteral("--remote-name-all")};
    curl += urls;
    return {{"Hydrafetch", hydrafetch, {QStringLiteral("download")}, job, ours},
            {"curl", QStringLiteral("curl"), curl, QString(), theirs}};
}

struct Scenario
{
    QStringList names;
    qint64 bytes = 0;
    QByteArray sourceDigest;
};

// What each side measured, round by round, with the requests it made.
struct Rounds
{
    QList<Figures> figures[2];
    QList<Requests> requests[2];
};

// Runs both sides `rounds` times, the first one first in even rounds and
// second in odd ones; prints a line per run. A run that failed or wrote
// other bytes, or a figure that cannot be, goes to the check.
Rounds runRounds(const Scenario &scenario, const QList<Side> &both, int rounds, RequestLog &log, BenchCheck &check)
{
    std::printf("%-12s %6s %9s %9s %8s %9s %6s %6s %6s\n", "", "round", "wall s", "MB/s", "CPU s", "RSS MiB",
                "HEAD", "GET", "conns");
    Rounds result;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int index = round % 2 == 0 ? turn : 1 - turn;
            const Side &side = both[index];
            settle(side.folder);
            log.take();
            const Run run = runMeasured(side.program, side.arguments, side.folder, side.input);
            const Requests requests = log.take();
            const bool same = digestOfFiles(side.folder, scenario.names) == scenario.sourceDigest;
            std::printf("%-12s %6d %9.3f %9.1f %8.3f %9.1f %6lld %6lld %6lld%s\n", side.name, round + 1,
                        run.figures.wallSeconds, run.figures.megabytesPerSecond(scenario.bytes), run.figures.cpuSeconds,
                        run.figures.peakRssMiB, requests.heads, requests.gets, requests.connections,
                        !run.succeeded ? "  FAILED" : same ? "" : "  OUTPUT DIFFERS");
            std::fflush(stdout);
            check.require(run.succeeded, std::string(side.name) + " failed");
            check.require(same, std::string(side.name) + "'s files differ from the sources");
            checkFigures(check, side.name, run.figures);
            result.figures[index].append(run.figures);
            result.requests[index].append(requests);
            settle(side.folder);
        }
    }
    return result;
}

// "min/median/max" of a figure over the rounds.
QString spread(const QList<double> &values)
{
    return shown(spreadOf(values), 3);
}

} // namespace

int main(int argc, char **argv)
{
    int cleanedExitCode = 0;
    if (!runWithTemporaryFolderRemoved(&cleanedExitCode))
        return cleanedExitCode;
    QCoreApplication app(argc, argv);
    int exitCode = 0;
    if (!insidePrivateNetwork(app, &exitCode))
        return exitCode;
    const QStringList arguments = app.arguments();
    const int smallCount = arguments.size() > 1 ? arguments.at(1).toInt() : 1000;
    const qint64 bigSize = (arguments.size() > 2 ? arguments.at(2).toLongLong() : 1024) << 20;
    const int rounds = arguments.size() > 3 ? arguments.at(3).toInt() : 5;
    QTemporaryDir work;
    if (!work.isValid() || smallCount < kResumeSmallFiles || bigSize <= 0 || rounds < 1) {
        std::fprintf(stderr, "no temporary folder, fewer than %d small files, no big file or no round asked for\n",
                     kResumeSmallFiles);
        return 1;
    }
    keepSettingsIn(work);
    const QString hydrafetch = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/Hydrafetch");
    for (const QString &program : {hydrafetch, QStringLiteral("curl")}) {
        if (QStandardPaths::findExecutable(program).isEmpty() && !QFileInfo(program).isExecutable()) {
            std::fprintf(stderr, "%s is missing (scripts/install-deps installs the peers)\n", qPrintable(program));
            return 1;
        }
    }

    const DownloadFolders folders(work);
    const QString &www = folders.www;
    const QString &server = folders.server;
    const QString &ours = folders.ours;
    const QString &theirs = folders.theirs;

    std::mt19937_64 generator(std::random_device{}());
    QStringList smallNames;
    for (int i = 0; i < smallCount; ++i)
        smallNames.append(QStringLiteral("small_%1.bin").arg(i, 5, 10, QLatin1Char('0')));
    bool made = writeRandomFile(www + QStringLiteral("/big.bin"), bigSize, generator);
    for (const QString &name : smallNames)
        made = made && writeRandomFile(www + QLatin1Char('/') + name, kSmallSize, generator);
    if (!made) {
        std::fprintf(stderr, "cannot make the source files\n");
        return 1;
    }
    // Reading the sources also puts them into the page cache.
    const QByteArray bigDigest = digestOfFiles(www, {QStringLiteral("big.bin")});
    const QByteArray smallDigest = digestOfFiles(www, smallNames);

    Nginx nginx(server, www, 80, true);
    if (!nginx.waitUntilListening()) {
        std::fprintf(stderr, "nginx did not start; see %s/error.log\n", qPrintable(server));
        return 1;
    }
    RequestLog log(nginx.requestLog());
    const auto writeJob = [&work](const char *name, const QStringList &files, QString *job, QStringList *urls,
                                  const QString &base = kBase) {
        QByteArray jobText = "type: Hydra\n";
        urls->clear();
        for (const QString &file : files) {
            urls->append(base + file);
            jobText += "url: " + (base + file).toUtf8() + '\n';
        }
        *job = work.filePath(QString::fromLatin1(name) + QStringLiteral(".job"));
        return writeText(*job, jobText);
    };
    BenchCheck check;
    QString job;
    QStringList urls;
    std::printf("%d rounds, ours and curl alternating\n\n", rounds);

    std::printf("1. %d files of 100 KiB\n", smallCount);
    check.require(writeJob("small", smallNames, &job, &urls), "cannot write the small files' job");
    const Rounds small = runRounds({smallNames, kSmallSize * smallCount, smallDigest},
                                   sides(hydrafetch, job, urls, ours, theirs), rounds, log, check);
    // The time per HEAD request of curl on one connection, once per round.
    QStringList headArguments{QStringLiteral("-sS"), QStringLiteral("-I")};
    headArguments += urls;
    QList<double> perHead;
    for (int round = 0; round < rounds; ++round) {
        log.take();
        const Run heads = runMeasured(QStringLiteral("curl"), headArguments, theirs);
        const qint64 curlHeads = log.take().heads;
        check.require(heads.succeeded, "curl -I failed");
        check.require(curlHeads == smallCount, "curl -I sent " + std::to_string(curlHeads) + " HEAD requests, not "
                                                   + std::to_string(smallCount));
        perHead.append(heads.figures.wallSeconds / double(std::max<qint64>(curlHeads, 1)));
        check.positive("curl -I's time per request", perHead.last());
    }
    const qint64 expectedProbes = 2 * qint64(smallCount);
    QList<double> smallRatios;
    QList<double> connections;
    for (int round = 0; round < rounds; ++round) {
        const Requests &requests = small.requests[0][round];
        check.require(requests.heads == expectedProbes, std::to_string(requests.heads) + " HEAD requests in round "
                                                            + std::to_string(round + 1) + ", not 2n = "
                                                            + std::to_string(expectedProbes));
        check.positive("the connections of round " + std::to_string(round + 1), double(requests.connections));
        connections.append(double(requests.connections));
        const double base = small.figures[1][round].wallSeconds + double(expectedProbes) * perHead[round];
        smallRatios.append(small.figures[0][round].wallSeconds / base);
    }
    if (!check.valid())
        return check.report();
    std::printf("curl -I on one connection, us per request (min/median/max): %s\n",
                qPrintable(spread([&perHead] {
                    QList<double> micro;
                    for (const double seconds : perHead)
                        micro.append(seconds * 1e6);
                    return micro;
                }())));
    // The probes share kept connections, and so do the transfers, each
    // serving up to nginx's keepalive_requests (1000) requests.
    const double mostConnections = std::ceil(double(2 * smallCount) / 1000.0) + std::ceil(smallCount / 1000.0);
    std::printf("connections opened for the %d-file job (min/median/max): %s (goal at most %.0f): %s\n", smallCount,
                qPrintable(spread(connections)), mostConnections,
                *std::max_element(connections.begin(), connections.end()) <= mostConnections ? "met" : "NOT met");
    const double smallMedian = medianOf(smallRatios);
    std::printf("small files ratio (min/median/max): %s (ours against curl + 2n probes at curl -I; goal <= 0.9): "
                "%s\n\n",
                qPrintable(spread(smallRatios)), smallMedian <= 0.9 ? "met" : "NOT met");
    std::fflush(stdout);

    std::printf("2. Killed at half of the big file, with %d small files done, and run again\n", kResumeSmallFiles);
    const QStringList resumeNames = QStringList{QStringLiteral("big.bin")} + smallNames.mid(0, kResumeSmallFiles);
    check.require(writeJob("resume", resumeNames, &job, &urls), "cannot write the resumed job");
    settle(ours);
    const QString bigTarget = ours + QStringLiteral("/big.bin");
    runMeasured(hydrafetch, {QStringLiteral("download")}, ours, job,
                [&bigTarget, bigSize] { return QFileInfo(bigTarget).size() >= bigSize / 2; });
    qint64 held = 0;
    int filesOnDisk = 0;
    for (const QString &name : resumeNames) {
        const QFileInfo file(ours + QLatin1Char('/') + name);
        if (file.exists()) {
            held += file.size();
            ++filesOnDisk;
        }
    }
    log.take();
    const Run again = runMeasured(hydrafetch, {QStringLiteral("download")}, ours, job);
    const Requests resent = log.take();
    const qint64 missing = bigSize + kSmallSize * kResumeSmallFiles - held;
    const bool resumedWhole = again.succeeded
                              && digestOfFiles(ours, resumeNames) == bigDigest + smallDigest.left(32 * kResumeSmallFiles);
    std::printf("on disk after the kill: %d files, %lld bytes; second run %.3f s, %lld GET\n", filesOnDisk, held,
                again.figures.wallSeconds, resent.gets);
    std::printf("bytes sent beyond the missing ones: %lld (goal %d, one per file on disk)%s\n\n",
                resent.bodyBytes - missing, filesOnDisk, resumedWhole ? "" : "  OUTPUT DIFFERS");
    check.require(resumedWhole, "the resumed run failed or its files differ from the sources");
    check.notNegative("the bytes sent beyond the missing ones", double(resent.bodyBytes - missing));
    settle(ours);
    if (!check.valid())
        return check.report();
    std::fflush(stdout);

    const int roundTripCount = std::min(smallCount, kRoundTripFiles);
    std::printf("3. %d files of 100 KiB through a proxy adding %d ms each way and a round trip per connection\n",
                roundTripCount, kProxyOneWayMs);
    DelayProxy proxy(QHostAddress(QStringLiteral("127.0.0.2")), 80, QHostAddress::LocalHost, 80, kProxyOneWayMs);
    check.require(proxy.waitUntilListening(), "the proxy cannot listen on 127.0.0.2:80");
    const QStringList roundTripNames = smallNames.mid(0, roundTripCount);
    check.require(writeJob("roundtrips", roundTripNames, &job, &urls, kProxyBase),
                  "cannot write the round trips' job");
    if (!check.valid())
        return check.report();
    const Rounds roundTrips = runRounds({roundTripNames, kSmallSize * roundTripCount,
                                         smallDigest.left(32 * roundTripCount)},
                                        sides(hydrafetch, job, urls, ours, theirs), rounds, log, check);
    if (!check.valid())
        return check.report();
    QList<double> roundTripRatios;
    QList<double> roundTripConnections[2];
    for (int round = 0; round < rounds; ++round) {
        roundTripRatios.append(roundTrips.figures[0][round].wallSeconds / roundTrips.figures[1][round].wallSeconds);
        for (int side = 0; side < 2; ++side)
            roundTripConnections[side].append(double(roundTrips.requests[side][round].connections));
    }
    std::printf("connections opened (min/median/max): ours %s, curl's %s\n",
                qPrintable(spread(roundTripConnections[0])), qPrintable(spread(roundTripConnections[1])));
    std::printf("round trips ratio (min/median/max): %s (ours over curl's wall time; goal <= 3.3): %s\n\n",
                qPrintable(spread(roundTripRatios)), medianOf(roundTripRatios) <= 3.3 ? "met" : "NOT met");
    std::fflush(stdout);

    std::printf("4. One file of %lld MiB of random bytes%s\n", bigSize >> 20,
                bigSize == (qint64(1) << 30) ? "" : " (smaller than 1 GiB, as asked)");
    check.require(writeJob("big", {QStringLiteral("big.bin")}, &job, &urls), "cannot write the big file's job");
    const Rounds big = runRounds({{QStringLiteral("big.bin")}, bigSize, bigDigest},
                                 sides(hydrafetch, job, urls, ours, theirs), rounds, log, check);
    if (!check.valid())
        return check.report();
    QList<double> bigRatios;
    QList<double> cpuRatios;
    QList<double> rssRatios;
    for (int round = 0; round < rounds; ++round) {
        const Figures &our = big.figures[0][round];
        const Figures &curl = big.figures[1][round];
        bigRatios.append(our.megabytesPerSecond(bigSize) / curl.megabytesPerSecond(bigSize));
        cpuRatios.append(our.cpuSeconds / curl.cpuSeconds);
        rssRatios.append(our.peakRssMiB / curl.peakRssMiB);
    }
    std::printf("CPU ratio (min/median/max): %s, RSS ratio: %s\n", qPrintable(spread(cpuRatios)),
                qPrintable(spread(rssRatios)));
    std::printf("throughput ratio (min/median/max): %s (ours over curl's; goal >= 1.0): %s\n",
                qPrintable(spread(bigRatios)), medianOf(bigRatios) >= 1.0 ? "met" : "NOT met");
    return check.report();
}
