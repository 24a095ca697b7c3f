// Downloading a 1 GiB file of random bytes from a loopback nginx (sendfile
// on): DownloadHttp against `curl -o` and `aria2c -x1` from the same server
// into the same file system, in the same run. The source is made anew for
// each run and read into the page cache, so that no contender pays for the
// server's first read. Every side starts cold, as a process of its own: ours
// is this program in a role of its own (`--download`), which starts as the
// client does and runs DownloadHttp through the download repository until it
// is done. Each runs through the small measuring program
// (measure/MeasureRun.cpp, wait4 on that one child): its time from its start
// to its end, its own CPU time and peak memory. The rounds rotate the order,
// and each figure is printed as min/median/max over the rounds, each ratio
// over the rounds' pairs. Every download is compared with the source by its
// digest, outside the timed part. Prints wall time, throughput, CPU seconds
// and peak resident memory of each, its page faults, and our ratios to the fastest peer.
// aria2c is installed (Debian package "aria2") when it is missing.
#include "BenchClientDownload.h"
#include "BenchFigures.h"
#include "BenchMeasured.h"
#include "BenchmarkData.h"
#include "BenchNginx.h"
#include "BenchWorkFolder.h"
#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr int kRounds = 5;
constexpr int kDeadlineMs = 300000; // a stalled download ends our process
const char kOurRole[] = "--download";

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Our side's process: DownloadHttp of url into folder, made through the
// download repository and run to its end as the client runs it; exit 0 when
// it is done, 1 when it failed. Its resident size as the download started
// (KiB) goes to residentFile, so that the benchmark can tell the transfer's
// share of the process's peak.
int runOurs(const QString &url, const QString &folder, const QString &residentFile)
{
    if (!startLikeTheClient())
        return 1;
    auto *download = DownloadRepository::instance()->createDownload<DownloadHttp>(url, QStringLiteral("bench"));
    if (!download)
        return 1;
    download->overrideDownloadDir(folder);
    const long residentKib = BenchmarkData::statusKilobytes("VmRSS");
    const int exitCode = runToItsEnd(download, kDeadlineMs);
    if (!writeText(residentFile, QByteArray::number(qlonglong(residentKib))))
        return 1;
    return exitCode;
}

// A program that downloads the source into its file.
struct Contender
{
    const char *name;
    QString program;
    QStringList arguments;
    QString file;
};

// Runs the contender to its end through the measuring program; false unless
// it exits with 0. floorMiB gets the measuring program's own size at its fork,
// pageFaults the contender's page faults (-1 when missing).
bool runMeasured(const Contender &contender, Figures *figures, double *floorMiB, double *pageFaults)
{
    QList<QByteArray> extra;
    const bool exited =
        runMeasuring(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_measure_run"),
                     QStringList{contender.program} + contender.arguments, figures, 2, &extra);
    *floorMiB = extra.size() == 2 ? extra.at(0).toDouble() / 1024.0 : 0;
    *pageFaults = extra.size() == 2 ? extra.at(1).toDouble() : -1;
    return exited;
}

// aria2c, installed from the Debian archive when missing.
QString findAria2c()
{
    QString program = QStandardPaths::findExecutable(QStringLiteral("aria2c"));
    if (!program.isEmpty())
        return program;
    std::printf("aria2c is missing: installing the package aria2\n");
    std::fflush(stdout);
    const QStringList install{QStringLiteral("install"), QStringLiteral("-y"), QStringLiteral("aria2")};
    if (QProcess::execute(QStringLiteral("apt-get"), install) != 0) {
        QProcess::execute(QStringLiteral("apt-get"), {QStringLiteral("update")});
        QProcess::execute(QStringLiteral("apt-get"), install);
    }
    return QStandardPaths::findExecutable(QStringLiteral("aria2c"));
}

// A file of random bytes, made anew for each run; returns its digest.
QByteArray makeSource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QByteArray();
    std::mt19937_64 generator(std::random_device{}());
    QCryptographicHash digest(QCryptographicHash::Sha256);
    QByteArray block(8 << 20, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint64 *>(block.data());
    for (qint64 written = 0; written < kFileSize; written += block.size()) {
        for (std::size_t i = 0; i < block.size() / sizeof(quint64); ++i)
            words[i] = generator();
        digest.addData(block);
        if (file.write(block) != block.size())
            return QByteArray();
    }
    return digest.result();
}

// One figure of each run.
QList<double> valuesOf(const QList<Figures> &runs, const std::function<double(const Figures &)> &figure)
{
    QList<double> values;
    for (const Figures &run : runs)
        values.append(figure(run));
    return values;
}

// One ratio of ours to the peer for each round's pair.
QList<double> pairRatios(const QList<Figures> &ours, const QList<Figures> &theirs,
                         const std::function<double(const Figures &, const Figures &)> &ratio)
{
    QList<double> ratios;
    for (int round = 0; round < ours.size(); ++round)
        ratios.append(ratio(ours.at(round), theirs.at(round)));
    return ratios;
}

void printRow(const char *name, const QList<Figures> &runs)
{
    const auto column = [&runs](const std::function<double(const Figures &)> &figure, int decimals) {
        return shown(spreadOf(valuesOf(runs, figure)), decimals).toStdString();
    };
    std::printf("%-14s %20s %20s %20s %20s\n", name, column([](const Figures &f) { return f.wallSeconds; }, 3).c_str(),
                column([](const Figures &f) { return f.megabytesPerSecond(kFileSize); }, 1).c_str(),
                column([](const Figures &f) { return f.cpuSeconds; }, 3).c_str(),
                column([](const Figures &f) { return f.peakRssMiB; }, 1).c_str());
}

// Writes the dirty pages of the last run out, so that its writeback does
// not slow the next one down.
void settle(const QString &file)
{
    QFile::remove(file);
    ::sync();
}

} // namespace

int main(int argc, char **argv)
{
    int cleanedExitCode = 0;
    if (!runWithTemporaryFolderRemoved(&cleanedExitCode))
        return cleanedExitCode;
    if (argc == 5 && qstrcmp(argv[1], kOurRole) == 0) {
        QCoreApplication app(argc, argv);
        const QStringList arguments = app.arguments();
        return runOurs(arguments.at(2), arguments.at(3), arguments.at(4));
    }
    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // Our side's processes find their settings and logging here.
    keepSettingsIn(work);
    QCoreApplication app(argc, argv);

    const DownloadFolders folders(work);
    const QString &www = folders.www;
    const QString &server = folders.server;
    const QString aria2c = findAria2c();
    if (aria2c.isEmpty()) {
        std::fprintf(stderr, "aria2c is missing and could not be installed\n");
        return 1;
    }
    const QByteArray sourceDigest = makeSource(www + QStringLiteral("/big.bin"));
    if (sourceDigest.isEmpty()) {
        std::fprintf(stderr, "cannot make the source file\n");
        return 1;
    }

    const quint16 port = freePort();
    Nginx nginx(server, www, port);
    if (!nginx.waitUntilListening()) {
        std::fprintf(stderr, "nginx did not start; see %s/error.log\n", qPrintable(server));
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port);
    const QString peerFile = folders.theirs + QStringLiteral("/big.bin");
    const QString residentFile = work.filePath(QStringLiteral("resident"));
    // Ours first, then the peers.
    const QList<Contender> contenders{
        {"DownloadHttp", QCoreApplication::applicationFilePath(),
         {QString::fromLatin1(kOurRole), url, folders.ours, residentFile}, folders.ours + QStringLiteral("/big.bin.tmp")},
        {"curl -o", QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), peerFile, url}, peerFile},
        {"aria2c -x1", aria2c,
         {QStringLiteral("-x1"), QStringLiteral("-q"), QStringLiteral("--allow-overwrite=true"),
          QStringLiteral("--auto-file-renaming=false"), QStringLiteral("-d"), folders.theirs, QStringLiteral("-o"),
          QStringLiteral("big.bin"), url},
         peerFile}};
    std::printf("1 GiB of random bytes from nginx on 127.0.0.1:%u, sendfile on; target folder %s\n\n", port,
                qPrintable(work.path()));

    // Reading the source for its digest leaves it in the page cache.
    if (digestOf(www + QStringLiteral("/big.bin")) != sourceDigest) {
        std::fprintf(stderr, "the source file does not read back as written\n");
        return 1;
    }
    QVector<QList<Figures>> runs(contenders.size());
    QList<double> oursBefore; // our process's size as each of its downloads started
    QList<double> floors;     // the measuring program's size at each fork
    QVector<QList<double>> faults(contenders.size()); // each run's page faults
    BenchCheck check;
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < contenders.size(); ++turn) {
            const int index = (round + turn) % contenders.size();
            const Contender &contender = contenders.at(index);
            const std::string name = std::string(contender.name) + " (round " + std::to_string(round + 1) + ")";
            Figures figures;
            double floor = 0;
            double pageFaults = -1;
            if (!runMeasured(contender, &figures, &floor, &pageFaults)) {
                check.fail(name + " failed");
                return check.report();
            }
            // Read at once: what the download's end promises is on disk.
            check.require(digestOf(contender.file) == sourceDigest, name + " wrote other bytes than the source");
            checkFigures(check, name, figures);
            check.positive(name + ": the measuring program's size", floor);
            check.positive(name + ": page faults", pageFaults);
            if (index == 0) {
                const std::string what = name + ": our process's size as the download started";
                QFile resident(residentFile);
                const bool read = resident.open(QIODevice::ReadOnly);
                oursBefore.append(read ? resident.readAll().toDouble() / 1024.0 : 0);
                check.present(what, read);
                if (read)
                    check.positive(what, oursBefore.last());
                resident.remove();
            }
            if (!check.valid())
                return check.report();
            floors.append(floor);
            faults[index].append(pageFaults);
            settle(contender.file);
            runs[index].append(figures);
        }
    }

    int best = 1;
    for (int peer = 2; peer < contenders.size(); ++peer) {
        if (median(runs.at(peer)).wallSeconds < median(runs.at(best)).wallSeconds)
            best = peer;
    }
    const QList<Figures> &ourRuns = runs.at(0);
    const QList<Figures> &bestRuns = runs.at(best);
    const char *bestName = contenders.at(best).name;
    const QList<double> throughput = pairRatios(ourRuns, bestRuns, [](const Figures &o, const Figures &t) {
        return o.megabytesPerSecond(kFileSize) / t.megabytesPerSecond(kFileSize);
    });
    const QList<double> cpu = pairRatios(ourRuns, bestRuns, [](const Figures &o, const Figures &t) {
        return o.cpuSeconds / t.cpuSeconds;
    });
    const QList<double> peak = pairRatios(ourRuns, bestRuns, [](const Figures &o, const Figures &t) {
        return o.peakRssMiB / t.peakRssMiB;
    });
    QList<double> grown;
    for (int round = 0; round < kRounds; ++round) {
        grown.append(ourRuns.at(round).peakRssMiB - oursBefore.at(round));
        check.notNegative("DownloadHttp's growth in round " + std::to_string(round + 1), grown.last());
    }
    if (!check.valid())
        return check.report();

    std::printf("min/median/max of %d rounds taken in turns, each run a cold process; every download matched the "
                "source's SHA-256\n",
                kRounds);
    std::printf("%-14s %20s %20s %20s %20s\n", "", "wall s", "MB/s", "CPU s", "peak RSS MiB");
    for (int index = 0; index < contenders.size(); ++index)
        printRow(contenders.at(index).name, runs.at(index));
    std::printf("page faults:");
    for (int index = 0; index < contenders.size(); ++index)
        std::printf("%s %s %s", index == 0 ? "" : ",", contenders.at(index).name,
                    qPrintable(shown(spreadOf(faults.at(index)), 0)));
    std::printf("\n");
    std::printf("\nfastest peer (median wall time): %s; ratios as min/median/max of the rounds' pairs\n", bestName);
    std::printf("throughput ratio (DownloadHttp / %s): %s (goal >= 0.90)\n", bestName,
                qPrintable(shown(spreadOf(throughput), 2)));
    std::printf("CPU ratio (DownloadHttp / %s): %s (goal <= 1.50)\n", bestName, qPrintable(shown(spreadOf(cpu), 2)));
    std::printf("peak RSS ratio (DownloadHttp / %s): %s (each side's own process, ours with the client's libraries, "
                "started from a measuring program of %.1f MiB)\n",
                bestName, qPrintable(shown(spreadOf(peak), 2)), medianOf(floors));
    std::printf("DownloadHttp's process grew %s MiB during a transfer (from %.1f MiB)\n",
                qPrintable(shown(spreadOf(grown), 1)), medianOf(oursBefore));
    return 0;
}
