// Hydrafetch against curl, `wget -c -i` and `aria2c -j1 -x1 -i`, all from one
// loopback nginx (sendfile on) on port 80 in a private network namespace, in
// the same run:
//   1. one file of random bytes, 1 GiB unless the second argument gives
//      another size in MiB (for a loaded machine): throughput, with the ratio
//      of ours to the best peer's;
//   2. many files of 100 KiB (1000 unless the first argument says otherwise):
//      Hydrafetch probes every file's size once at the start and each file's
//      again before it, 2n HEAD requests the peers never send, so its ratio
//      is taken against a base of the best peer's wall time plus those
//      probes at the time per request of `curl -I` on one kept-alive
//      connection (goal 2.0);
//   3. a job of the big file and ten small ones, killed once half of the big
//      file is on disk and run again: the bytes sent beyond what was missing,
//      whose goal is one overlap byte per file on disk.
// A figure that cannot be (missing, negative, a probe count other than 2n)
// prints "INVALID: <why>" and fails the run instead of a ratio.
// Each contender runs once (the machine is shared) as a child of its own, so
// that its CPU time and peak memory are its own; every download is compared
// with its source by digest outside the timed part. Requests are counted in
// nginx's log.
#include "BenchCheck.h"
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
#include <QTemporaryDir>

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
const QString kBase = QStringLiteral("http://127.0.0.1/");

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
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
            if (fields.size() != 3)
                continue;
            if (fields[0] == "HEAD")
                ++seen.heads;
            else if (fields[0] == "GET")
                ++seen.gets;
            seen.bodyBytes += fields[2].toLongLong();
        }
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

struct Contender
{
    const char *name;
    QString program;
    QStringList arguments;
    QString input; // standard input: the job of ours
};

// The four contenders for a set of files: our job from the list, curl with
// every address on one command line, wget and aria2c reading the list.
QList<Contender> contenders(const QString &hydrafetch, const QString &job, const QString &list,
                            const QStringList &urls, const QString &theirs)
{
    QStringList curl{QStringLiteral("-sS"), QStringLiteral("--remote-name-all")};
    curl += urls;
    return {{"Hydrafetch", hydrafetch, {QStringLiteral("download")}, job},
            {"curl", QStringLiteral("curl"), curl, QString()},
            {"wget -c -i", QStringLiteral("wget"), {QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("-i"), list, QStringLiteral("-P"), theirs}, QString()},
            {"aria2c -j1 -x1", QStringLiteral("aria2c"),
             {QStringLiteral("-q"), QStringLiteral("-j1"), QStringLiteral("-x1"), QStringLiteral("-i"), list,
              QStringLiteral("-d"), theirs, QStringLiteral("--allow-overwrite=true"),
              QStringLiteral("--auto-file-renaming=false")},
             QString()}};
}

struct Scenario
{
    QString ours;
    QString theirs;
    QStringList names;
    qint64 bytes = 0;
};

// Runs every contender once; prints the table; answers the figures of ours
// (first) and of the best peer by throughput, and ours' requests. A run
// that failed or wrote other bytes, or a figure that cannot be, goes to the
// check.
void runScenario(const Scenario &scenario, const QList<Contender> &all, const QByteArray &sourceDigest,
                 RequestLog &log, BenchCheck &check, Figures *ours, Figures *bestPeer, Requests *ourRequests)
{
    std::printf("%-16s %9s %9s %8s %9s %10s %8s\n", "", "wall s", "MB/s", "CPU s", "RSS MiB", "HEAD", "GET");
    for (int i = 0; i < all.size(); ++i) {
        const Contender &contender = all[i];
        const QString folder = i == 0 ? scenario.ours : scenario.theirs;
        settle(folder);
        log.take();
        const Run run = runMeasured(contender.program, contender.arguments, folder, contender.input);
        const Requests requests = log.take();
        const bool same = digestOfFiles(folder, scenario.names) == sourceDigest;
        std::printf("%-16s %9.3f %9.1f %8.3f %9.1f %10lld %8lld%s\n", contender.name, run.figures.wallSeconds,
                    run.figures.megabytesPerSecond(scenario.bytes), run.figures.cpuSeconds, run.figures.peakRssMiB,
                    requests.heads, requests.gets,
                    !run.succeeded ? "  FAILED" : same ? "" : "  OUTPUT DIFFERS");
        std::fflush(stdout);
        check.require(run.succeeded, std::string(contender.name) + " failed");
        check.require(same, std::string(contender.name) + "'s files differ from the sources");
        checkFigures(check, contender.name, run.figures);
        if (i == 0) {
            *ours = run.figures;
            *ourRequests = requests;
        } else if (bestPeer->wallSeconds == 0 || run.figures.wallSeconds < bestPeer->wallSeconds) {
            *bestPeer = run.figures;
        }
        settle(folder);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int exitCode = 0;
    if (!insidePrivateNetwork(app, &exitCode))
        return exitCode;
    const int smallCount = app.arguments().size() > 1 ? app.arguments().at(1).toInt() : 1000;
    const qint64 bigSize = (app.arguments().size() > 2 ? app.arguments().at(2).toLongLong() : 1024) << 20;
    QTemporaryDir work;
    if (!work.isValid() || smallCount < kResumeSmallFiles || bigSize <= 0) {
        std::fprintf(stderr, "no temporary folder, fewer than %d small files or no big file asked for\n",
                     kResumeSmallFiles);
        return 1;
    }
    keepSettingsIn(work);
    const QString hydrafetch = QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/Hydrafetch");
    for (const QString &program : {hydrafetch, QStringLiteral("curl"), QStringLiteral("wget"), QStringLiteral("aria2c")}) {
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
    const auto writeJob = [&work](const char *name, const QStringList &files, QString *job, QString *list,
                                  QStringList *urls) {
        QByteArray jobText = "type: Hydra\n";
        QByteArray listText;
        urls->clear();
        for (const QString &file : files) {
            urls->append(kBase + file);
            jobText += "url: " + (kBase + file).toUtf8() + '\n';
            listText += (kBase + file).toUtf8() + '\n';
        }
        *job = work.filePath(QString::fromLatin1(name) + QStringLiteral(".job"));
        *list = work.filePath(QString::fromLatin1(name) + QStringLiteral(".list"));
        return writeText(*job, jobText) && writeText(*list, listText);
    };
    BenchCheck check;
    QString job;
    QString list;
    QStringList urls;

    std::printf("1. One file of %lld MiB of random bytes%s\n", bigSize >> 20,
                bigSize == (qint64(1) << 30) ? "" : " (smaller than 1 GiB, as asked)");
    check.require(writeJob("big", {QStringLiteral("big.bin")}, &job, &list, &urls), "cannot write the big file's job");
    Figures oursBig;
    Figures bestBig;
    Requests requestsBig;
    runScenario({ours, theirs, {QStringLiteral("big.bin")}, bigSize}, contenders(hydrafetch, job, list, urls, theirs),
                bigDigest, log, check, &oursBig, &bestBig, &requestsBig);
    if (!check.valid())
        return check.report();
    std::printf("CPU ratio %.2f, RSS ratio %.2f\n", oursBig.cpuSeconds / bestBig.cpuSeconds,
                oursBig.peakRssMiB / bestBig.peakRssMiB);
    const double bigRatio = oursBig.megabytesPerSecond(bigSize) / bestBig.megabytesPerSecond(bigSize);
    std::printf("throughput ratio: %.3f (goal 0.9)\n\n", bigRatio);
    std::fflush(stdout);

    std::printf("2. %d files of 100 KiB\n", smallCount);
    check.require(writeJob("small", smallNames, &job, &list, &urls), "cannot write the small files' job");
    Figures oursSmall;
    Figures bestSmall;
    Requests requestsSmall;
    runScenario({ours, theirs, smallNames, kSmallSize * smallCount}, contenders(hydrafetch, job, list, urls, theirs),
                smallDigest, log, check, &oursSmall, &bestSmall, &requestsSmall);
    QStringList headArguments{QStringLiteral("-sS"), QStringLiteral("-I")};
    headArguments += urls;
    log.take();
    const Run heads = runMeasured(QStringLiteral("curl"), headArguments, theirs);
    const qint64 curlHeads = log.take().heads;
    const double perHead = heads.figures.wallSeconds / double(std::max<qint64>(curlHeads, 1));
    const qint64 expectedProbes = 2 * qint64(smallCount);
    const double base = bestSmall.wallSeconds + double(expectedProbes) * perHead;
    std::printf("curl -I on one connection: %lld requests, %.1f us each\n", curlHeads, perHead * 1e6);
    check.require(heads.succeeded, "curl -I failed");
    check.require(curlHeads == smallCount, "curl -I sent " + std::to_string(curlHeads) + " HEAD requests, not "
                                               + std::to_string(smallCount));
    check.positive("curl -I's time per request", perHead);
    check.require(requestsSmall.heads == expectedProbes, std::to_string(requestsSmall.heads)
                                                             + " HEAD requests, not 2n = "
                                                             + std::to_string(expectedProbes));
    if (!check.valid())
        return check.report();
    const double smallRatio = oursSmall.wallSeconds / base;
    std::printf("HEAD requests: %lld (2n = %lld)\n", requestsSmall.heads, expectedProbes);
    std::printf("small files ratio: %.3f (%.3f s against best peer + 2n probes at curl -I = %.3f s; goal <= 2.0): %s\n",
                smallRatio, oursSmall.wallSeconds, base, smallRatio <= 2.0 ? "met" : "NOT met");
    std::printf("throughput ratio: %.3f (probes included)\n\n",
                oursSmall.megabytesPerSecond(kSmallSize * smallCount) / bestSmall.megabytesPerSecond(kSmallSize * smallCount));
    std::fflush(stdout);

    std::printf("3. Killed at half of the big file, with %d small files done, and run again\n", kResumeSmallFiles);
    const QStringList resumeNames = QStringList{QStringLiteral("big.bin")} + smallNames.mid(0, kResumeSmallFiles);
    check.require(writeJob("resume", resumeNames, &job, &list, &urls), "cannot write the resumed job");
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
    std::printf("bytes sent beyond the missing ones: %lld (goal %d, one per file on disk)%s\n",
                resent.bodyBytes - missing, filesOnDisk, resumedWhole ? "" : "  OUTPUT DIFFERS");
    check.require(resumedWhole, "the resumed run failed or its files differ from the sources");
    check.notNegative("the bytes sent beyond the missing ones", double(resent.bodyBytes - missing));
    return check.report();
}
