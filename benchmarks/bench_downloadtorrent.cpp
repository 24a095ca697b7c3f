// Downloading a 1 GiB torrent of random bytes from a loopback libtorrent
// seeder (TCP only): DownloadTorrent against `aria2c --seed-time=0` from the
// same seeder, in the same run. aria2c finds the seeder through a minimal
// local tracker; our session is offered the seeder's connection, as in the
// tests. The torrent session keeps the fixed ports 6881-6889, so the program
// reruns itself in a private network namespace (root). The seeder is a child
// process of its own, so that its memory and CPU time count for nobody: ours
// is this process's own (its session threads included) up to downloadDone(),
// aria2c's that of its whole process. Three rounds
// rotate the order and each figure is the median of the rounds; every
// download is compared with the source by its digest, outside the timed part.
// Our throughput is taken from the download's creation (aria2c's from its
// start) up to the torrent's completion and up to downloadDone(), which adds
// the progress tick and the alert passes that confirm the torrent's removal
// and its last writes. The time to the first byte is measured at the seeder
// for both: from our start() (aria2c's start) to the first payload block the
// seeder has sent on a connection of that run.
#include "BenchFigures.h"
#include "BenchPrivateNetwork.h"
#include "BenchWorkFolder.h"
#include "download/DownloadRepository.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "support/TorrentSeeder.h"
#include "torrent/DownloadTorrent.h"
#include "torrent/TorrentEntry.h"
#include "torrent/TorrentManager.h"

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

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;
constexpr int kPieceSize = 1 << 20;
constexpr int kRounds = 3;
constexpr qint64 kDeadlineMs = 300000; // a stalled download ends the run
const char kSeedRole[] = "--seed";
const char kTorrentName[] = "bench";
const char kFileName[] = "big.bin";

// The seeder's process: writes the random file under folder/bench, seeds
// it, leaves the torrent file in folder/bench.torrent and prints the port it
// listens on; then seeds until it is ended.
int runSeeder(const QString &folder, quint16 clientPort)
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
    seeder.connectTo(clientPort);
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
    bool start(const QString &folder, quint16 clientPort)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QString::fromLatin1(kSeedRole), folder, QString::number(clientPort)});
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

// Finished, or already out of the session: the download removes its torrent
// only once finished, possibly between two polls.
bool torrentFinished(const lt::torrent_handle &handle)
{
    try {
        return !handle.is_valid() || handle.status(lt::status_flags_t{}).is_finished;
    } catch (const std::exception &) {
        return true;
    }
}

void reportStall(const lt::torrent_handle &handle)
{
    try {
        const lt::torrent_status status = handle.status(lt::status_flags_t{});
        std::fprintf(stderr, "DownloadTorrent stalled: state %d, paused %d, peers %d, %lld bytes done\n",
                     int(status.state), int(bool(status.flags & lt::torrent_flags::paused)), status.num_peers,
                     static_cast<long long>(status.total_wanted_done));
    } catch (const std::exception &) {
        std::fprintf(stderr, "DownloadTorrent stalled after its torrent left the session\n");
    }
}

// Our download from the saved copy of the torrent, timed from its creation
// (as aria2c's from its start); figures up to the torrent's completion,
// doneSeconds up to downloadDone(). Answers the file, or an empty text with
// the reason in *failure.
QString runDownloadTorrent(const QByteArray &torrent, SeederProcess &seeder, Figures *figures, double *doneSeconds,
                           QString *failure)
{
    const QString identifier = QString::fromLatin1(kTorrentName);
    DownloadTorrent::getDownloadDir(identifier, true);
    if (!writeFile(DownloadTorrent::getResumeFilename(identifier), torrent)) {
        *failure = QStringLiteral("the saved copy of the torrent could not be written");
        return QString();
    }
    const QString reference = QStringLiteral("bench|") + QString::fromLatin1(TestSupport::TorrentSeeder::digestOf(torrent))
                              + QStringLiteral("|http://127.0.0.1:1/unused");
    QElapsedTimer clock;
    const double cpuBefore = cpuSeconds(usageOf(RUSAGE_SELF));
    clock.start();
    auto *download = DownloadRepository::instance()->createDownload<DownloadTorrent>(reference, identifier);
    TorrentEntry *entry = download ? TorrentManager::instance()->findEntry(download->torrentId()) : nullptr;
    if (!entry) {
        *failure = QStringLiteral("no torrent in the session (the saved copy was not taken)");
        delete DownloadRepository::instance()->remove(identifier);
        return QString();
    }
    const lt::torrent_handle handle = entry->m_handle;
    QEventLoop loop;
    enum class End { Stalled, Failed, Done } end = End::Stalled;
    QTimer completion;
    completion.setInterval(5);
    QObject::connect(&completion, &QTimer::timeout, &loop, [&] {
        if (clock.elapsed() > kDeadlineMs) {
            reportStall(handle);
            loop.quit();
            return;
        }
        if (!torrentFinished(handle))
            return;
        completion.stop();
        figures->wallSeconds = double(clock.nsecsElapsed()) / 1e9;
        figures->peakRssMiB = double(usageOf(RUSAGE_SELF).ru_maxrss) / 1024.0;
    });
    QObject::connect(download, &Download::downloadDone, &loop, [&] {
        *doneSeconds = double(clock.nsecsElapsed()) / 1e9;
        // Up to done, as aria2c's covers its whole run: the last writes are ours too.
        figures->cpuSeconds = cpuSeconds(usageOf(RUSAGE_SELF)) - cpuBefore;
        end = End::Done;
        loop.quit();
    });
    QObject::connect(download, &Download::downloadFailed, &loop, [&] {
        end = End::Failed;
        loop.quit();
    });

    seeder.mark();
    download->start();
    completion.start();
    loop.exec();
    const QString folder = Settings::instance()->getDownloadDirForGame(identifier);
    delete DownloadRepository::instance()->remove(identifier);
    switch (end) {
    case End::Stalled:
        *failure = QStringLiteral("no downloadDone() within %1 s").arg(kDeadlineMs / 1000);
        return QString();
    case End::Failed:
        *failure = QStringLiteral("downloadFailed() after %1 s").arg(double(clock.nsecsElapsed()) / 1e9, 0, 'f', 3);
        return QString();
    case End::Done:
        break;
    }
    // The poll stops on completion or on the torrent's removal, which comes after it.
    if (figures->wallSeconds == 0) {
        *failure = QStringLiteral("downloadDone() before the torrent was seen finished");
        return QString();
    }
    return folder + QLatin1Char('/') + QLatin1String(kTorrentName) + QLatin1Char('/') + QLatin1String(kFileName);
}

bool runAria2c(const QString &program, const QStringList &arguments, SeederProcess &seeder, Figures *figures)
{
    const double cpuBefore = cpuSeconds(usageOf(RUSAGE_CHILDREN));
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QEventLoop loop; // the tracker answers from this loop
    QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    seeder.mark();
    process.start(program, arguments);
    loop.exec();
    figures->wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    const rusage after = usageOf(RUSAGE_CHILDREN);
    figures->cpuSeconds = cpuSeconds(after) - cpuBefore;
    // The largest child reaped so far; the seeder is still running.
    figures->peakRssMiB = double(after.ru_maxrss) / 1024.0;
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

void printRow(const char *name, const Figures &f)
{
    std::printf("%-16s %9.3f %10.1f %9.3f %14.1f\n", name, f.wallSeconds, f.megabytesPerSecond(kFileSize),
                f.cpuSeconds, f.peakRssMiB);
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
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String(kSeedRole))
        return runSeeder(arguments.at(2), quint16(arguments.at(3).toUInt()));
    int exitCode = 0;
    if (!insidePrivateNetwork(app, &exitCode))
        return exitCode;

    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    keepSettingsIn(work);
    if (!ClientStartup::initCrypto()) {
        std::fprintf(stderr, "the crypto library did not start\n");
        return 1;
    }
    ClientStartup::applyIdentity();
    const QString aria2c = QStandardPaths::findExecutable(QStringLiteral("aria2c"));
    if (aria2c.isEmpty()) {
        std::fprintf(stderr, "aria2c is missing (scripts/install-deps installs the package aria2)\n");
        return 1;
    }

    const QString seed = work.filePath(QStringLiteral("seed"));
    const QString theirs = work.filePath(QStringLiteral("theirs"));
    QDir().mkpath(seed);
    const quint16 clientPort = TorrentManager::instance()->session().listen_port();
    SeederProcess seeder;
    if (!seeder.start(seed, clientPort)) {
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
    // Both find the seeder through the tracker (ours is also offered it).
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

    const double rssBefore = double(usageOf(RUSAGE_SELF).ru_maxrss) / 1024.0;
    QList<Figures> ourRuns;
    QList<Figures> theirRuns;
    QList<double> doneSeconds;
    QList<double> ourFirstBytes;
    QList<double> theirFirstBytes;
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool isOurs = (round + turn) % 2 == 0;
            Figures figures;
            QString file;
            QString failure;
            if (isOurs) {
                double done = 0;
                file = runDownloadTorrent(torrent, seeder, &figures, &done, &failure);
                doneSeconds.append(done);
            } else if (runAria2c(aria2c, aria2cArguments, seeder, &figures)) {
                file = theirs + QLatin1Char('/') + QLatin1String(kTorrentName) + QLatin1Char('/')
                       + QLatin1String(kFileName);
            } else {
                failure = QStringLiteral("aria2c did not end with exit code 0");
            }
            const char *name = isOurs ? "DownloadTorrent" : "aria2c";
            const double firstByte = seeder.firstByteSeconds();
            (isOurs ? ourFirstBytes : theirFirstBytes).append(firstByte);
            if (file.isEmpty()) {
                std::fprintf(stderr, "round %d: %s failed: %s\n", round + 1, name, qPrintable(failure));
                return 1;
            }
            // Read at once: what the download's end promises is on disk.
            if (digestOf(file) != sourceDigest) {
                std::fprintf(stderr, "round %d: %s wrote other bytes than the source (%s)\n", round + 1, name,
                             qPrintable(file));
                return 1;
            }
            settle(isOurs ? DownloadTorrent::getDownloadDir(QString::fromLatin1(kTorrentName), false) : theirs);
            (isOurs ? ourRuns : theirRuns).append(figures);
            std::printf("round %d: %-16s %8.3f s, first byte after %.3f s%s\n", round + 1, name, figures.wallSeconds,
                        firstByte,
                        isOurs ? qPrintable(QStringLiteral(", downloadDone() after %1 s").arg(doneSeconds.last(), 0, 'f', 3))
                               : "");
            std::fflush(stdout);
        }
    }
    seeder.stop();

    const Figures ours = median(ourRuns);
    const Figures theirsFigures = median(theirRuns);
    const double done = medianOf(doneSeconds);
    const double ourFirstByte = medianOf(ourFirstBytes);
    const double theirFirstByte = medianOf(theirFirstBytes);
    BenchCheck check;
    checkFigures(check, "DownloadTorrent", ours);
    checkFigures(check, "aria2c", theirsFigures);
    check.positive("the time to downloadDone()", done);
    check.positive("DownloadTorrent's time to first byte", ourFirstByte);
    check.positive("aria2c's time to first byte", theirFirstByte);
    check.notAfter("the time to the torrent's completion", ours.wallSeconds, "the time to downloadDone()", done);
    if (!check.valid())
        return check.report();
    const double toDoneRatio = theirsFigures.wallSeconds / done;
    const double cpuRatio = ours.cpuSeconds / theirsFigures.cpuSeconds;
    std::printf("median of %d rounds; every download matched the source's SHA-256\n", kRounds);
    std::printf("%-16s %9s %10s %9s %14s\n", "", "wall s", "MB/s", "CPU s", "peak RSS MiB");
    printRow("DownloadTorrent", ours);
    printRow("aria2c", theirsFigures);
    std::printf("\nDownloadTorrent: wall up to the torrent's completion, CPU up to downloadDone() after %.3f s "
                "(%.1f MB/s)\n",
                done, double(kFileSize) / 1e6 / done);
    std::printf("throughput ratio (DownloadTorrent / aria2c): %.2f up to completion\n",
                ours.megabytesPerSecond(kFileSize) / theirsFigures.megabytesPerSecond(kFileSize));
    std::printf("throughput ratio (to done): %.2f (goal >= 1.00: %s)\n", toDoneRatio,
                toDoneRatio >= 1.0 ? "met" : "not met");
    std::printf("CPU ratio (DownloadTorrent / aria2c): %.2f (goal <= 1.50: %s)\n", cpuRatio,
                cpuRatio <= 1.5 ? "met" : "not met");
    std::printf("time to first byte: DownloadTorrent %.3f s, aria2c %.3f s (goal for DownloadTorrent < 0.5 s: %s)\n",
                ourFirstByte, theirFirstByte, ourFirstByte < 0.5 ? "met" : "not met");
    std::printf("peak RSS ratio (DownloadTorrent / aria2c): %.2f; DownloadTorrent's process grew %.1f MiB during "
                "the transfers (peak before them %.1f MiB)\n",
                ours.peakRssMiB / theirsFigures.peakRssMiB, ours.peakRssMiB - rssBefore, rssBefore);
    return 0;
}
