// Downloading a 1 GiB file from a loopback nginx (sendfile on): DownloadHttp
// against `curl -o` from the same server into the same file system, in the
// same run. The source is read into the page cache first, so that neither
// contender pays for the server's first read, and three rounds alternate
// the order; each figure is the median of the rounds. Prints wall time,
// throughput, CPU seconds and peak resident memory of both, and their ratios.
#include "BenchFigures.h"
#include "download/DownloadHttp.h"
#include "download/DownloadRepository.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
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

// nginx with a configuration of its own: in the foreground, one process,
// every path it writes under the given folder.
class Nginx final
{
public:
    Nginx(const QString &folder, const QString &root, quint16 port) : m_port(port)
    {
        const QString conf = folder + QStringLiteral("/nginx.conf");
        QFile file(conf);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("daemon off;\n"
                                  "master_process off;\n"
                                  "worker_processes 1;\n"
                                  "pid %1/nginx.pid;\n"
                                  "error_log %1/error.log;\n"
                                  "events { worker_connections 64; }\n"
                                  "http {\n"
                                  "  access_log off;\n"
                                  "  sendfile on;\n"
                                  "  tcp_nopush on;\n"
                                  "  client_body_temp_path %1/body;\n"
                                  "  proxy_temp_path %1/proxy;\n"
                                  "  fastcgi_temp_path %1/fastcgi;\n"
                                  "  uwsgi_temp_path %1/uwsgi;\n"
                                  "  scgi_temp_path %1/scgi;\n"
                                  "  server { listen 127.0.0.1:%2; root %3; }\n"
                                  "}\n")
                       .arg(folder)
                       .arg(port)
                       .arg(root)
                       .toUtf8());
        file.close();
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("nginx"),
                        {QStringLiteral("-p"), folder, QStringLiteral("-e"), folder + QStringLiteral("/error.log"),
                         QStringLiteral("-c"), conf});
    }

    ~Nginx()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    bool waitUntilListening()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(100))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

private:
    quint16 m_port;
    QProcess m_process;
};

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

bool runCurl(const QString &url, const QString &target, Figures *figures)
{
    const double cpuBefore = cpuSeconds(usageOf(RUSAGE_CHILDREN));
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), target, url});
    if (!curl.waitForFinished(-1))
        return false;
    figures->wallSeconds = double(clock.nsecsElapsed()) / 1e9;
    const rusage after = usageOf(RUSAGE_CHILDREN);
    figures->cpuSeconds = cpuSeconds(after) - cpuBefore;
    // The largest child reaped so far; nginx is still running.
    figures->peakRssMiB = double(after.ru_maxrss) / 1024.0;
    return curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
}

void printRow(const char *name, const Figures &f)
{
    std::printf("%-14s %9.3f %10.1f %9.3f %14.1f\n", name, f.wallSeconds, f.megabytesPerSecond(kFileSize), f.cpuSeconds,
                f.peakRssMiB);
}

// Reads the file once, so that the server sends it from the page cache.
void warm(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QByteArray block(8 << 20, Qt::Uninitialized);
    while (file.read(block.data(), block.size()) > 0) {
    }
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
    // Settings and logging of this run stay in the temporary folder.
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "VLX_REGISTRY_ROOT"}) {
        const QString path = work.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    }
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();

    const QString www = work.filePath(QStringLiteral("www"));
    const QString server = work.filePath(QStringLiteral("nginx"));
    const QString ours = work.filePath(QStringLiteral("ours"));
    const QString theirs = work.filePath(QStringLiteral("curl"));
    for (const QString &folder : {www, server, ours, theirs})
        QDir().mkpath(folder);
    {
        QFile source(www + QStringLiteral("/big.bin"));
        if (!source.open(QIODevice::WriteOnly) || !source.resize(kFileSize)) {
            std::fprintf(stderr, "cannot make the source file\n");
            return 1;
        }
    }

    const quint16 port = freePort();
    Nginx nginx(server, www, port);
    if (!nginx.waitUntilListening()) {
        std::fprintf(stderr, "nginx did not start; see %s/error.log\n", qPrintable(server));
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(port);
    std::printf("1 GiB (sparse) from nginx on 127.0.0.1:%u, sendfile on; target folder %s\n\n", port,
                qPrintable(work.path()));

    warm(www + QStringLiteral("/big.bin"));
    const double rssBefore = double(usageOf(RUSAGE_SELF).ru_maxrss) / 1024.0;
    QList<Figures> ourRuns;
    QList<Figures> curlRuns;
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            Figures figures;
            if ((round + turn) % 2 == 0) {
                const QString file = ours + QStringLiteral("/big.bin.tmp");
                if (!runDownloadHttp(url, ours, &figures) || QFileInfo(file).size() != kFileSize) {
                    std::fprintf(stderr, "DownloadHttp failed\n");
                    return 1;
                }
                settle(file);
                ourRuns.append(figures);
            } else {
                const QString file = theirs + QStringLiteral("/big.bin");
                if (!runCurl(url, file, &figures) || QFileInfo(file).size() != kFileSize) {
                    std::fprintf(stderr, "curl failed\n");
                    return 1;
                }
                settle(file);
                curlRuns.append(figures);
            }
        }
    }
    const Figures ourFigures = median(ourRuns);
    const Figures curlFigures = median(curlRuns);

    std::printf("median of %d rounds\n", kRounds);
    std::printf("%-14s %9s %10s %9s %14s\n", "", "wall s", "MB/s", "CPU s", "peak RSS MiB");
    printRow("DownloadHttp", ourFigures);
    printRow("curl -o", curlFigures);
    std::printf("\nthroughput ratio (DownloadHttp / curl): %.2f (goal >= 0.90)\n",
                ourFigures.megabytesPerSecond(kFileSize) / curlFigures.megabytesPerSecond(kFileSize));
    std::printf("CPU ratio (DownloadHttp / curl): %.2f (goal <= 1.50)\n",
                ourFigures.cpuSeconds / curlFigures.cpuSeconds);
    std::printf("peak RSS ratio (DownloadHttp / curl): %.2f; DownloadHttp's process grew %.1f MiB during "
                "the transfer (peak before it %.1f MiB)\n",
                ourFigures.peakRssMiB / curlFigures.peakRssMiB, ourFigures.peakRssMiB - rssBefore, rssBefore);
    return 0;
}
