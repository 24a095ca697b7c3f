// Downloading a 1 GiB file of random bytes from a loopback nginx (sendfile
// on): DownloadHttp against `curl -o` and `aria2c -x1` from the same server
// into the same file system, in the same run. The source is made anew for
// each run and read into the page cache, so that no contender pays for the
// server's first read; three rounds rotate the order and each figure is the
// median of the rounds. Every download is compared with the source by its
// digest, outside the timed part. Prints wall time, throughput, CPU seconds
// and peak resident memory of each, and our ratios to the fastest peer.
// aria2c is installed (Debian package "aria2") when it is missing.
#include "BenchFigures.h"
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
#include <random>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr int kRounds = 3;

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool runDownloadHttp(const QString &url, const QString &folder, Figures *figures)
{
    DownloadHttp *download = DownloadRepository::instance()->createDownload<DownloadHttp>(url, QStringLiteral("bench"));
    download->overrideDownloadDir(folder);
    QEventLoop loop;
    bool succeeded = false;
    QObject::connect(download, &Download::downloadFinished, &loop, [&](bool success) {
        succeeded = success;
        loop.quit();
    });

    const double cpuBefore = cpuSeconds(usageOf(RUSAGE_SELF));
    QElapsedTimer clock;
    clock.start();
    download->start();
    loop.exec();
    figures->wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    const rusage after = usageOf(RUSAGE_SELF);
    figures->cpuSeconds = cpuSeconds(after) - cpuBefore;
    figures->peakRssMiB = double(after.ru_maxrss) / 1024.0;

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

bool runPeer(const Peer &peer, Figures *figures)
{
    const double cpuBefore = cpuSeconds(usageOf(RUSAGE_CHILDREN));
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(peer.program, peer.arguments);
    if (!process.waitForFinished(-1))
        return false;
    figures->wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    const rusage after = usageOf(RUSAGE_CHILDREN);
    figures->cpuSeconds = cpuSeconds(after) - cpuBefore;
    // The largest child reaped so far; nginx is still running.
    figures->peakRssMiB = double(after.ru_maxrss) / 1024.0;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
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

void printRow(const char *name, const Figures &f)
{
    std::printf("%-14s %9.3f %10.1f %9.3f %14.1f\n", name, f.wallSeconds, f.megabytesPerSecond(kFileSize), f.cpuSeconds,
                f.peakRssMiB);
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
    const double rssBefore = double(usageOf(RUSAGE_SELF).ru_maxrss) / 1024.0;
    const int contenders = peers.size() + 1;
    QVector<QList<Figures>> runs(contenders); // ours first, then each peer
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < contenders; ++turn) {
            const int contender = (round + turn) % contenders;
            Figures figures;
            const bool isOurs = contender == 0;
            const QString file = isOurs ? ours + QStringLiteral("/big.bin.tmp") : peerFile;
            const char *name = isOurs ? "DownloadHttp" : peers.at(contender - 1).name;
            const bool finished = isOurs ? runDownloadHttp(url, ours, &figures) : runPeer(peers.at(contender - 1), &figures);
            if (!finished || digestOf(file) != sourceDigest) {
                std::fprintf(stderr, "%s failed or wrote other bytes than the source\n", name);
                return 1;
            }
            settle(file);
            runs[contender].append(figures);
        }
    }
    const Figures ourFigures = median(runs.at(0));
    int best = 0;
    for (int peer = 1; peer < peers.size(); ++peer) {
        if (median(runs.at(peer + 1)).wallSeconds < median(runs.at(best + 1)).wallSeconds)
            best = peer;
    }
    const Figures bestFigures = median(runs.at(best + 1));
    const char *bestName = peers.at(best).name;
    BenchCheck check;
    checkFigures(check, "DownloadHttp", ourFigures);
    for (int peer = 0; peer < peers.size(); ++peer)
        checkFigures(check, peers.at(peer).name, median(runs.at(peer + 1)));
    if (!check.valid())
        return check.report();

    std::printf("median of %d rounds; every download matched the source's SHA-256\n", kRounds);
    std::printf("%-14s %9s %10s %9s %14s\n", "", "wall s", "MB/s", "CPU s", "peak RSS MiB");
    printRow("DownloadHttp", ourFigures);
    for (int peer = 0; peer < peers.size(); ++peer)
        printRow(peers.at(peer).name, median(runs.at(peer + 1)));
    std::printf("\nfastest peer: %s\n", bestName);
    std::printf("throughput ratio (DownloadHttp / %s): %.2f (goal >= 0.90)\n", bestName,
                ourFigures.megabytesPerSecond(kFileSize) / bestFigures.megabytesPerSecond(kFileSize));
    std::printf("CPU ratio (DownloadHttp / %s): %.2f (goal <= 1.50)\n", bestName,
                ourFigures.cpuSeconds / bestFigures.cpuSeconds);
    std::printf("peak RSS ratio (DownloadHttp / %s): %.2f; DownloadHttp's process grew %.1f MiB during "
                "the transfer (peak before it %.1f MiB)\n",
                bestName, ourFigures.peakRssMiB / bestFigures.peakRssMiB, ourFigures.peakRssMiB - rssBefore,
                rssBefore);
    return 0;
}
