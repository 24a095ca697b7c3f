// Downloading a 1 GiB torrent of random bytes from a loopback libtorrent
// seeder (TCP only): DownloadTorrent against `aria2c --seed-time=0` from the
// same seeder, in the same run. Both sides start cold, as whole processes:
// ours is this program in a role of its own, which starts the client's
// torrent session, makes the download from the saved copy of the torrent
// and ends at downloadDone(). Both find the seeder the same way, through a
// minimal local tracker the torrent names; the seeder dials nobody. The
// torrent session keeps the fixed ports 6881-6889, so the program reruns
// itself in a private network namespace (root). The seeder is a child
// process of its own too. Each side's time runs from its start to its end,
// its CPU time and peak memory are its own (wait4), and the sides alternate
// over the rounds; each figure is printed as min/median/max, and the ratios
// are taken per round. Every download is compared with the source by its
// digest, outside the timed part. The time to the first byte is measured at
// the seeder for both: from the side's start to the first payload block the
// seeder has sent on a connection of that run.
#include "BenchClientDownload.h"
#include "BenchExec.h"
#include "BenchFigures.h"
#include "BenchPrivateNetwork.h"
#include "BenchWorkFolder.h"
#include "download/DownloadRepository.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/DownloadTorrent.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QPair>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>


#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr int kPieceSize = 1 << 20;
constexpr int kRounds = 3;
constexpr qint64 kDeadlineMs = 300000; // a stalled download ends the run
const char kSeedRole[] = "--seed";
const char kOurRole[] = "--download";
const char kTorrentName[] = "bench";
const char kFileName[] = "big.bin";

// The seeder's process: writes the random file under folder/bench, seeds
// it, leaves the torrent file in folder/bench.torrent and prints the port it
// listens on; then seeds until it is ended.
int runSeeder(const QString &folder)
{
    QByteArray content(int(kFileSize), Qt::Uninitialized);
    std::mt19937_64 generator(std::random_device{}());
    auto *words = reinterpret_cast<quint64 *>(content.data());
    for (qint64 i = 0; i < kFileSize / qint64(sizeof(quint64)); ++i)
        words[i] = generator();
    TestSupport::TorrentSeeder seeder;
    QByteArray torrent = seeder.seed(folder, QString::fromLatin1(kTorrentName),
                                     {{QString::fromLatin1(kFileName), content}}, QString(), kPieceSize);
    content = QByteArray();
    QFile file(folder + QStringLiteral("/bench.torrent"));
    if (!file.open(QIODevice::WriteOnly) || file.write(torrent) != torrent.size())
        return 1;
    file.close();
    std::printf("%u\n", seeder.listenPort());
    std::fflush(stdout);
    // "mark" on stdin starts a run: the first payload byte sent after it is
    // reported as "first-byte" on stdout.
    QFile input;
    input.open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered);
    QSocketNotifier marks(STDIN_FILENO, QSocketNotifier::Read);
    QTimer watch;
    watch.setInterval(1);
    QHash<QString, qint64> sentAtMark;
    QObject::connect(&marks, &QSocketNotifier::activated, [&] {
        char line[64];
        if (input.readLine(line, sizeof line) <= 0) {
            QCoreApplication::quit();
            return;
        }
        sentAtMark = seeder.sentPerConnection();
        watch.start();
    });
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QHash<QString, qint64> sent = seeder.sentPerConnection();
        const bool moved = std::any_of(sent.keyValueBegin(), sent.keyValueEnd(), [&sentAtMark](const auto &connection) {
            return connection.second > sentAtMark.value(connection.first, 0);
        });
        if (!moved)
            return;
        watch.stop();
        std::printf("first-byte\n");
        std::fflush(stdout);
    });
    return QCoreApplication::exec();
}

// The seeder's process and the moment of its first payload byte of a run.
class SeederProcess final
{
public:
    bool start(const QString &folder)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kSeedRole), folder});
        // Writing and hashing the gigabyte takes a while on a loaded machine.
        while (!m_process.canReadLine() && m_process.waitForReadyRead(600000)) {
        }
        if (!m_process.canReadLine())
            return false;
        m_port = quint16(m_process.readLine().trimmed().toUInt());
        QObject::connect(&m_process, &QProcess::readyRead, [this] {
            while (m_process.canReadLine()) {
                if (m_process.readLine().trimmed() == "first-byte" && m_clock.isValid() && m_firstByte < 0)
                    m_firstByte = double(m_clock.nsecsElapsed()) / 1e9;
            }
        });
        return m_port != 0;
    }

    quint16 port() const { return m_port; }

    // The clock of a run starts now.
    void mark()
    {
        m_firstByte = -1;
        m_process.write("mark\n");
        m_process.waitForBytesWritten();
        m_clock.start();
    }

    // Seconds from mark() to the first byte, -1 when none was reported.
    double firstByteSeconds()
    {
        // The report may still be in the pipe.
        QElapsedTimer wait;
        wait.start();
        while (m_firstByte < 0 && wait.elapsed() < 2000 && m_process.waitForReadyRead(100)) {
        }
        return m_firstByte;
    }

    void stop()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    quint16 m_port = 0;
    double m_firstByte = -1;
};

// Answers every announce with the one seeder, in the compact form.
class Tracker final
{
public:
    explicit Tracker(quint16 seederPort)
    {
        m_answer = QByteArray("d8:intervali1800e5:peers6:");
        m_answer += QByteArray("\x7f\x00\x00\x01", 4);
        m_answer += char(seederPort >> 8);
        m_answer += char(seederPort & 0xff);
        m_answer += 'e';
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_requests[socket] += socket->readAll();
                    if (!m_requests[socket].contains("\r\n\r\n"))
                        return;
                    m_requests.remove(socket);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: "
                                  + QByteArray::number(m_answer.size()) + "\r\n\r\n" + m_answer);
                    socket->disconnectFromHost();
                });
            }
        });
    }

    QString announceUrl() const { return QStringLiteral("http://127.0.0.1:%1/announce").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
    QByteArray m_answer;
    QHash<QTcpSocket *, QByteArray> m_requests;
};

// The torrent with the tracker's announce address: "announce" is the first
// key of the torrent's dictionary, and the info hash stays as it is.
QByteArray withTracker(const QByteArray &torrent, const QString &announceUrl)
{
    const QByteArray url = announceUrl.toUtf8();
    return QByteArray("d8:announce") + QByteArray::number(url.size()) + ':' + url + torrent.mid(1);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Our side's process: the client's torrent session starts here, the
// download is made from the saved copy the parent wrote and ends the
// process at downloadDone() (exit 0) or downloadFailed() (exit 1).
int runOurs()
{
    if (!startLikeTheClient())
        return 1;
    const QString identifier = QString::fromLatin1(kTorrentName);
    QFile copy(DownloadTorrent::getResumeFilename(identifier));
    if (!copy.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray torrent = copy.readAll();
    copy.close();
    const QString reference = QStringLiteral("bench|") + QString::fromLatin1(TestSupport::TorrentSeeder::digestOf(torrent))
                              + QStringLiteral("|http://127.0.0.1:1/unused");
    auto *download = DownloadRepository::instance()->createDownload<DownloadTorrent>(reference, identifier);
    if (!download || download->torrentId() == 0) {
        std::fprintf(stderr, "no torrent in the session (the saved copy was not taken)\n");
        return 1;
    }
    return runToItsEnd(download, int(kDeadlineMs));
}

// Runs one side as a process of its own, the event loop (the tracker's
// answers, the seeder's reports) running meanwhile: its time from start to
// end, and its own CPU time and peak memory. False when it failed or ran
// past the deadline.
bool runMeasured(const QString &program, const QStringList &arguments, SeederProcess &seeder, Figures *figures)
{
    ExecTexts argv(QStringList{program} + arguments);
    QElapsedTimer clock;
    seeder.mark();
    clock.start();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(argv.data()[0], argv.data());
        ::_exit(127);
    }
    if (child < 0)
        return false;
    int status = 0;
    rusage usage{};
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    bool ended = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        const pid_t waited = ::wait4(child, &status, WNOHANG, &usage);
        if (waited == 0 && clock.elapsed() < kDeadlineMs)
            return;
        if (waited == 0) {
            std::fprintf(stderr, "%s ran past %lld s\n", qPrintable(program), kDeadlineMs / 1000);
            ::kill(child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
        } else {
            ended = waited == child;
        }
        figures->wallSeconds = double(clock.nsecsElapsed()) / 1e9;
        loop.quit();
    });
    poll.start();
    loop.exec();
    figures->cpuSeconds = cpuSeconds(usage);
    figures->peakRssMiB = double(usage.ru_maxrss) / 1024.0;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void printSpread(const char *what, const Spread &spread, const char *unit)
{
    std::printf("  %-28s %9.3f %9.3f %9.3f %s\n", what, spread.min, spread.median, spread.max, unit);
}

// Removes a finished download and writes the dirty pages out, so that its
// writeback does not slow the next one down.
void settle(const QString &folder)
{
    QDir(folder).removeRecursively();
    ::sync();
}

} // namespace

int main(int argc, char **argv)
{
    int cleanedExitCode = 0;
    if (!runWithTemporaryFolderRemoved(&cleanedExitCode))
        return cleanedExitCode;
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String(kSeedRole))
        return runSeeder(arguments.at(2));
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String(kOurRole))
        return runOurs();
    int exitCode = 0;
    if (!insidePrivateNetwork(app, &exitCode))
        return exitCode;

    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    // Our side's process finds its settings, and so its download folder, here.
    keepSettingsIn(work);
    ClientStartup::applyIdentity();
    const QString aria2c = QStandardPaths::findExecutable(QStringLiteral("aria2c"));
    if (aria2c.isEmpty()) {
        std::fprintf(stderr, "aria2c is missing (scripts/install-deps installs the package aria2)\n");
        return 1;
    }

    const QString seed = work.filePath(QStringLiteral("seed"));
    const QString theirs = work.filePath(QStringLiteral("theirs"));
    QDir().mkpath(seed);
    SeederProcess seeder;
    if (!seeder.start(seed)) {
        std::fprintf(stderr, "the seeder did not start\n");
        return 1;
    }
    const quint16 seederPort = seeder.port();
    QFile torrentFile(seed + QStringLiteral("/bench.torrent"));
    if (!torrentFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "the seeder left no torrent\n");
        return 1;
    }
    const QByteArray seeded = torrentFile.readAll();
    torrentFile.close();
    // Reading the source for its digest leaves it in the page cache.
    const QByteArray sourceDigest = digestOf(seed + QLatin1Char('/') + QLatin1String(kTorrentName)
                                             + QLatin1Char('/') + QLatin1String(kFileName));
    Tracker tracker(seederPort);
    // Both find the seeder through the tracker only.
    const QByteArray torrent = withTracker(seeded, tracker.announceUrl());
    const QString torrentPath = work.filePath(QStringLiteral("bench.torrent"));
    if (!seeded.startsWith('d') || !writeFile(torrentPath, torrent)) {
        std::fprintf(stderr, "cannot write the torrent with the tracker\n");
        return 1;
    }

    const QStringList aria2cArguments{QStringLiteral("--seed-time=0"),
                                      QStringLiteral("--enable-dht=false"),
                                      QStringLiteral("--enable-dht6=false"),
                                      QStringLiteral("--bt-enable-lpd=false"),
                                      QStringLiteral("--enable-peer-exchange=false"),
                                      QStringLiteral("--listen-port=7881"),
                                      QStringLiteral("--file-allocation=none"),
                                      QStringLiteral("--allow-overwrite=true"),
                                      QStringLiteral("-q"),
                                      QStringLiteral("-d"),
                                      theirs,
                                      torrentPath};
    std::printf("1 GiB torrent of random bytes (%d KiB pieces) from a libtorrent seeder on 127.0.0.1:%u, "
                "in a private network; work folder %s\n\n",
                kPieceSize / 1024, seederPort, qPrintable(work.path()));

    const QString identifier = QString::fromLatin1(kTorrentName);
    const QString ourFile = DownloadTorrent::getDownloadDir(identifier, true) + QLatin1Char('/')
                            + QLatin1String(kTorrentName) + QLatin1Char('/') + QLatin1String(kFileName);
    QList<Figures> ourRuns;
    QList<Figures> theirRuns;
    QList<double> ourFirstBytes;
    QList<double> theirFirstBytes;
    BenchCheck check;
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool isOurs = (round + turn) % 2 == 0;
            const char *name = isOurs ? "DownloadTorrent" : "aria2c";
            Figures figures;
            bool succeeded = false;
            QString file;
            if (isOurs) {
                // The saved copy, as a download that found the torrent earlier leaves it.
                DownloadTorrent::getDownloadDir(identifier, true);
                if (!writeFile(DownloadTorrent::getResumeFilename(identifier), torrent)) {
                    std::fprintf(stderr, "the saved copy of the torrent could not be written\n");
                    return 1;
                }
                succeeded = runMeasured(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kOurRole)},
                                        seeder, &figures);
                file = ourFile;
            } else {
                succeeded = runMeasured(aria2c, aria2cArguments, seeder, &figures);
                file = theirs + QLatin1Char('/') + QLatin1String(kTorrentName) + QLatin1Char('/')
                       + QLatin1String(kFileName);
            }
            const double firstByte = seeder.firstByteSeconds();
            if (!succeeded) {
                std::fprintf(stderr, "round %d: %s failed\n", round + 1, name);
                return 1;
            }
            // Read at once: what the download's end promises is on disk.
            check.require(digestOf(file) == sourceDigest,
                          QStringLiteral("round %1: %2 wrote other bytes than the source").arg(round + 1).arg(name)
                              .toStdString());
            settle(isOurs ? DownloadTorrent::getDownloadDir(identifier, false) : theirs);
            (isOurs ? ourRuns : theirRuns).append(figures);
            (isOurs ? ourFirstBytes : theirFirstBytes).append(firstByte);
            std::printf("round %d: %-16s %8.3f s, %7.3f s CPU, %7.1f MiB peak, first byte after %.3f s\n",
                        round + 1, name, figures.wallSeconds, figures.cpuSeconds, figures.peakRssMiB, firstByte);
            std::fflush(stdout);
        }
    }
    seeder.stop();

    QList<double> throughputRatios;
    QList<double> cpuRatios;
    QList<double> memoryRatios;
    for (int round = 0; round < kRounds; ++round) {
        const Figures &ours = ourRuns.at(round);
        const Figures &theirsFigures = theirRuns.at(round);
        checkFigures(check, QStringLiteral("DownloadTorrent (round %1)").arg(round + 1).toStdString(), ours);
        checkFigures(check, QStringLiteral("aria2c (round %1)").arg(round + 1).toStdString(), theirsFigures);
        check.positive(QStringLiteral("DownloadTorrent's time to first byte (round %1)").arg(round + 1).toStdString(),
                       ourFirstBytes.at(round));
        check.positive(QStringLiteral("aria2c's time to first byte (round %1)").arg(round + 1).toStdString(),
                       theirFirstBytes.at(round));
        throughputRatios.append(theirsFigures.wallSeconds / ours.wallSeconds);
        cpuRatios.append(ours.cpuSeconds / theirsFigures.cpuSeconds);
        memoryRatios.append(ours.peakRssMiB / theirsFigures.peakRssMiB);
    }
    if (!check.valid())
        return check.report();
    const auto field = [](const QList<Figures> &runs, double Figures::*member) {
        QList<double> values;
        for (const Figures &run : runs)
            values.append(run.*member);
        return spreadOf(values);
    };
    std::printf("\n%d rounds, sides alternating, each a cold process; every download matched the source's "
                "SHA-256\n", kRounds);
    std::printf("  %-28s %9s %9s %9s\n", "", "min", "median", "max");
    printSpread("DownloadTorrent wall", field(ourRuns, &Figures::wallSeconds), "s");
    printSpread("aria2c wall", field(theirRuns, &Figures::wallSeconds), "s");
    printSpread("DownloadTorrent CPU", field(ourRuns, &Figures::cpuSeconds), "s");
    printSpread("aria2c CPU", field(theirRuns, &Figures::cpuSeconds), "s");
    printSpread("DownloadTorrent peak RSS", field(ourRuns, &Figures::peakRssMiB), "MiB");
    printSpread("aria2c peak RSS", field(theirRuns, &Figures::peakRssMiB), "MiB");
    printSpread("DownloadTorrent first byte", spreadOf(ourFirstBytes), "s");
    printSpread("aria2c first byte", spreadOf(theirFirstBytes), "s");
    const Spread throughput = spreadOf(throughputRatios);
    const Spread cpu = spreadOf(cpuRatios);
    printSpread("throughput ratio (ours/aria2c)", throughput, "");
    printSpread("CPU ratio (ours/aria2c)", cpu, "");
    printSpread("peak RSS ratio (ours/aria2c)", spreadOf(memoryRatios), "");
    std::printf("\nthroughput ratio, start to downloadDone() against aria2c's whole run: median %.2f "
                "(goal >= 1.00: %s)\n",
                throughput.median, throughput.median >= 1.0 ? "met" : "not met");
    std::printf("CPU ratio: median %.2f (goal <= 1.50: %s)\n", cpu.median, cpu.median <= 1.5 ? "met" : "not met");
    const double ourFirstByte = medianOf(ourFirstBytes);
    std::printf("time to first byte: DownloadTorrent median %.3f s (goal < 0.5 s: %s), aria2c %.3f s\n",
                ourFirstByte, ourFirstByte < 0.5 ? "met" : "not met", medianOf(theirFirstBytes));
    return 0;
}
