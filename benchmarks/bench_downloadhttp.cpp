// Downloading a 1 GiB file of random bytes from a loopback nginx (sendfile
// on): DownloadHttp against `curl -o` and `aria2c -x1` from the same server
// into the same file system, in the same run. The source is made anew for
// each run and read into the page cache, so that no contender pays for the
// server's first read; the rounds rotate the order, and each figure is
// printed as min/median/max over the rounds, each ratio over the rounds'
// pairs. Every download is compared with the source by its digest, outside
// the timed part. Prints wall time, throughput, CPU seconds and peak resident
// memory of each, and our ratios to the fastest peer. Each figure is one
// run's own: a peer runs through the small measuring program
// (measure/MeasureRun.cpp, wait4 on that one child), and our process's peak
// is reset before each of our downloads.
// aria2c is installed (Debian package "aria2") when it is missing.
#include "BenchFigures.h"
#include "BenchMeasured.h"
#include "BenchmarkData.h"
#include "BenchNginx.h"
#include "BenchWorkFolder.h"
#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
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
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr int kRounds = 5;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Our download in this process, as the client runs it; residentBeforeMiB
// gets the process's size when it starts.
bool runDownloadHttp(const QString &url, const QString &folder, Figures *figures, double *residentBeforeMiB)
{
    DownloadHttp *download = DownloadRepository::instance()->createDownload<DownloadHttp>(url, QStringLiteral("bench"));
    download->overrideDownloadDir(folder);
    QEventLoop loop;
    bool succeeded = false;
    QObject::connect(download, &Download::downloadFinished, &loop, [&](bool success) {
        succeeded = success;
        loop.quit();
    });

    // The process's peak so far would be the largest of all rounds (and of
    // the making of the source): this download's starts from here.
    BenchmarkData::resetPeakResident();
    *residentBeforeMiB = double(BenchmarkData::statusKilobytes("VmRSS")) / 1024.0;
    const double cpuBefore = cpuSeconds(usageOf(RUSAGE_SELF));
    QElapsedTimer clock;
    clock.start();
    download->start();
    loop.exec();
    figures->wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    figures->cpuSeconds = cpuSeconds(usageOf(RUSAGE_SELF)) - cpuBefore;
    figures->peakRssMiB = double(BenchmarkData::statusKilobytes("VmHWM")) / 1024.0;

    delete DownloadRepository::instance()->remove(QStringLiteral("bench"));
    return succeeded;
}

// A peer program that downloads into the folder `theirs`, file "big.bin".
struct Peer
{
    const char *name;
    QString program;
    QStringList arguments;
};

// Runs the peer to its end through the measuring program; false unless it
// exits with 0. floorMiB gets the measuring program's own size at its fork.
bool runPeer(const Peer &peer, Figures *figures, double *floorMiB)
{
    QList<QByteArray> floorKib;
    const bool exited = runMeasuring(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_measure_run"),
                                     QStringList{peer.program} + peer.arguments, figures, 1, &floorKib);
    *floorMiB = floorKib.isEmpty() ? 0 : floorKib.at(0).toDouble() / 1024.0;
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
    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    keepSettingsIn(work);
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();

    const DownloadFolders folders(work);
    const QString &www = folders.www;
    const QString &server = folders.server;
    const QString &ours = folders.ours;
    const QString &theirs = folders.theirs;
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
    const QString peerFile = theirs + QStringLiteral("/big.bin");
    const QList<Peer> peers{
        {"curl -o", QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), peerFile, url}},
        {"aria2c -x1", aria2c,
         {QStringLiteral("-x1"), QStringLiteral("-q"), QStringLiteral("--allow-overwrite=true"),
          QStringLiteral("--auto-file-renaming=false"), QStringLiteral("-d"), theirs, QStringLiteral("-o"),
          QStringLiteral("big.bin"), url}}};
    std::printf("1 GiB of random bytes from nginx on 127.0.0.1:%u, sendfile on; target folder %s\n\n", port,
                qPrintable(work.path()));

    // Reading the source for its digest leaves it in the page cache.
    if (digestOf(www + QStringLiteral("/big.bin")) != sourceDigest) {
        std::fprintf(stderr, "the source file does not read back as written\n");
        return 1;
    }
    const int contenders = peers.size() + 1;
    QVector<QList<Figures>> runs(contenders); // ours first, then each peer
    QList<double> oursBefore;                 // our process's size as each download started
    QList<double> floors;                     // the measuring program's size at each fork
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < contenders; ++turn) {
            const int contender = (round + turn) % contenders;
            Figures figures;
            const bool isOurs = contender == 0;
            const QString file = isOurs ? ours + QStringLiteral("/big.bin.tmp") : peerFile;
            const char *name = isOurs ? "DownloadHttp" : peers.at(contender - 1).name;
            double before = 0;
            const bool finished = isOurs ? runDownloadHttp(url, ours, &figures, &before)
                                         : runPeer(peers.at(contender - 1), &figures, &before);
            if (!finished || digestOf(file) != sourceDigest) {
                std::fprintf(stderr, "%s failed or wrote other bytes than the source\n", name);
                return 1;
            }
            (isOurs ? oursBefore : floors).append(before);
            settle(file);
            runs[contender].append(figures);
        }
    }
    BenchCheck check;
    for (int contender = 0; contender < contenders; ++contender) {
        const std::string name = contender == 0 ? "DownloadHttp" : peers.at(contender - 1).name;
        for (int round = 0; round < kRounds; ++round)
            checkFigures(check, name + " (round " + std::to_string(round + 1) + ")", runs.at(contender).at(round));
    }
    for (int round = 0; round < kRounds; ++round)
        check.positive("our process's size before round " + std::to_string(round + 1), oursBefore.at(round));
    for (const double floor : floors)
        check.positive("the measuring program's size", floor);
    if (!check.valid())
        return check.report();

    int best = 0;
    for (int peer = 1; peer < peers.size(); ++peer) {
        if (median(runs.at(peer + 1)).wallSeconds < median(runs.at(best + 1)).wallSeconds)
            best = peer;
    }
    const QList<Figures> &ourRuns = runs.at(0);
    const QList<Figures> &bestRuns = runs.at(best + 1);
    const char *bestName = peers.at(best).name;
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

    std::printf("min/median/max of %d rounds taken in turns; every download matched the source's SHA-256\n",
                kRounds);
    std::printf("%-14s %20s %20s %20s %20s\n", "", "wall s", "MB/s", "CPU s", "peak RSS MiB");
    printRow("DownloadHttp", ourRuns);
    for (int peer = 0; peer < peers.size(); ++peer)
        printRow(peers.at(peer).name, runs.at(peer + 1));
    std::printf("\nfastest peer (median wall time): %s; ratios as min/median/max of the rounds' pairs\n", bestName);
    std::printf("throughput ratio (DownloadHttp / %s): %s (goal >= 0.90)\n", bestName,
                qPrintable(shown(spreadOf(throughput), 2)));
    std::printf("CPU ratio (DownloadHttp / %s): %s (goal <= 1.50)\n", bestName, qPrintable(shown(spreadOf(cpu), 2)));
    std::printf("peak RSS ratio (DownloadHttp / %s): %s (our whole client process; each peer's own process, "
                "started from a measuring program of %.1f MiB)\n",
                bestName, qPrintable(shown(spreadOf(peak), 2)), medianOf(floors));
    std::printf("DownloadHttp's process grew %s MiB during a transfer (from %.1f MiB)\n",
                qPrintable(shown(spreadOf(grown), 1)), medianOf(oursBefore));
    return 0;
}
