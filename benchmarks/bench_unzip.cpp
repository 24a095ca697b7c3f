// Unpacking a zip archive of 10,000 small files and one of 1 GiB with
// UnZipThread, against `unzip -o -q` and `bsdtar -xf` on the same archives in
// the same run; all three check the CRC of every entry. Each contender runs as
// a child process of its own (ours: this program again, with "--extract"),
// started by a small measuring process, so that wait4 gives its own time,
// CPU and peak memory. The archive is read
// once beforehand, so that everyone reads it from the page cache; the output
// of each run is written out and removed before the next, three rounds
// rotate the order, and each figure is the median of the rounds. The files
// the three produced are compared by path, size and CRC-32.
#include "BenchFigures.h"
#include "setup/UnZipThread.h"
#include "support/zip/ZipWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

constexpr int kRounds = 3;
constexpr int kSmallFiles = 10000;
constexpr int kLargeFiles = 4;
constexpr qint64 kLargeFileSize = qint64(256) << 20;

// Text with a share of noise: deflates to about half, like game data.
void fillData(qint64 offset, char *buffer, qint64 length)
{
    static const char words[] = "patch level terrain texture model sound script index table ";
    for (qint64 i = 0; i < length; ++i) {
        const quint64 at = quint64(offset + i);
        const quint64 column = at % 64;
        if (column == 63) {
            buffer[i] = '\n';
        } else if (column < 40) {
            buffer[i] = words[(at / 64 * 7 + column) % (sizeof words - 1)];
        } else {
            quint64 x = at * 0x9E3779B97F4A7C15ULL;
            x ^= x >> 31;
            buffer[i] = char(x >> 24);
        }
    }
}

struct Archive
{
    QString label;
    QString path;
    int files = 0;
    qint64 unpackedBytes = 0;
};

bool writeSmallArchive(const QString &path, Archive *archive)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    ZipWriter writer(&file);
    for (int i = 0; i < kSmallFiles; ++i) {
        const qint64 size = 512 + (qint64(i) * 7919) % 7680;
        ZipWriterEntry entry(QStringLiteral("data%1/file%2.dat").arg(i % 100, 2, 10, QLatin1Char('0')).arg(i).toUtf8());
        if (!writer.addGenerated(entry, size, [i](qint64 offset, char *buffer, qint64 length) {
                fillData(qint64(i) * 8192 + offset, buffer, length);
            }))
            return false;
        archive->unpackedBytes += size;
    }
    archive->files = kSmallFiles;
    return writer.finish();
}

bool writeLargeArchive(const QString &path, Archive *archive)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    ZipWriter writer(&file);
    for (int i = 0; i < kLargeFiles; ++i) {
        ZipWriterEntry entry(QStringLiteral("content/pack%1.pak").arg(i).toUtf8());
        entry.level = 1;
        if (!writer.addGenerated(entry, kLargeFileSize, [i](qint64 offset, char *buffer, qint64 length) {
                fillData(qint64(i) * kLargeFileSize + offset, buffer, length);
            }))
            return false;
        archive->unpackedBytes += kLargeFileSize;
    }
    archive->files = kLargeFiles;
    return writer.finish();
}

// The measuring side, run as a small process of its own ("--measure
// program arguments..."): runs the program and prints its wall seconds, CPU
// seconds, peak RSS in KiB and exit status. A child forked from the
// benchmark itself would count the benchmark's own memory in its peak.
int measureChild(char **argv)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 1;
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double wall = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    std::printf("%.6f %.6f %ld %d\n", wall, cpuSeconds(usage), usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return 0;
}

// Runs the program to its end through the measuring process; false unless it
// exits with 0.
bool runChild(const QStringList &arguments, Figures *figures)
{
    QProcess measure;
    measure.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    measure.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--measure")} + arguments);
    if (!measure.waitForFinished(-1) || measure.exitCode() != 0)
        return false;
    const QList<QByteArray> fields = measure.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 4)
        return false;
    figures->wallSeconds = fields.at(0).toDouble();
    figures->cpuSeconds = fields.at(1).toDouble();
    figures->peakRssMiB = fields.at(2).toDouble() / 1024.0;
    return fields.at(3) == "0";
}

// "path size crc" of every file below the folder, sorted.
QStringList contents(const QString &root)
{
    QStringList result;
    QByteArray block(4 << 20, Qt::Uninitialized);
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        file.open(QIODevice::ReadOnly);
        uLong crc = crc32(0, nullptr, 0);
        qint64 got;
        while ((got = file.read(block.data(), block.size())) > 0)
            crc = crc32(crc, reinterpret_cast<const Bytef *>(block.constData()), uInt(got));
        result.append(QStringLiteral("%1 %2 %3").arg(QDir(root).relativeFilePath(file.fileName())).arg(file.size()).arg(crc, 8, 16, QLatin1Char('0')));
    }
    result.sort();
    return result;
}

void warm(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QByteArray block(8 << 20, Qt::Uninitialized);
    while (file.read(block.data(), block.size()) > 0) {
    }
}

struct Contender
{
    const char *name;
    std::function<QStringList(const QString &archive, const QString &target)> command;
    QList<Figures> runs;
    QStringList output;
};

void printRow(const char *name, const Figures &f, qint64 bytes)
{
    std::printf("%-14s %9.3f %10.1f %9.3f %14.1f\n", name, f.wallSeconds, f.megabytesPerSecond(bytes), f.cpuSeconds,
                f.peakRssMiB);
}

// Unpacks the archive with every contender, rounds rotating the order; false
// when one fails, their outputs differ or a figure is not a positive number,
// each fault noted in check. Figures in the order of contenders.
bool measure(const Archive &archive, const QString &work, QList<Contender> &contenders, QList<Figures> *medians,
             BenchCheck &check)
{
    warm(archive.path);
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < contenders.size(); ++turn) {
            Contender &contender = contenders[(round + turn) % contenders.size()];
            const QString target = work + QStringLiteral("/out");
            QDir().mkpath(target);
            Figures figures;
            if (!runChild(contender.command(archive.path, target), &figures)) {
                check.fail(std::string(contender.name) + " failed on " + archive.label.toStdString());
                return false;
            }
            contender.runs.append(figures);
            if (round == 0)
                contender.output = contents(target);
            QDir(target).removeRecursively();
            ::sync();
        }
    }
    for (const Contender &contender : contenders) {
        if (contender.output.size() != archive.files || contender.output != contenders.first().output) {
            check.fail(std::string(contender.name) + " produced other files than " + contenders.first().name + " on "
                       + archive.label.toStdString());
            return false;
        }
    }
    medians->clear();
    for (Contender &contender : contenders) {
        medians->append(median(contender.runs));
        contender.runs.clear();
        checkFigures(check, std::string(contender.name) + " on " + archive.label.toStdString(), medians->last());
    }
    if (!check.valid())
        return false;
    std::printf("\n%s: %d files, %.1f MB packed, %.1f MB unpacked; median of %d rounds\n", qPrintable(archive.label),
                archive.files, double(QFileInfo(archive.path).size()) / 1e6, double(archive.unpackedBytes) / 1e6,
                kRounds);
    std::printf("%-14s %9s %10s %9s %14s\n", "", "wall s", "MB/s", "CPU s", "peak RSS MiB");
    for (int i = 0; i < medians->size(); ++i)
        printRow(contenders.at(i).name, medians->at(i), archive.unpackedBytes);
    const Figures &ours = medians->at(0);
    for (int i = 1; i < medians->size(); ++i) {
        std::printf("%s / UnZipThread: time %.2f, CPU %.2f, peak RSS %.2f\n", contenders.at(i).name,
                    medians->at(i).wallSeconds / ours.wallSeconds, medians->at(i).cpuSeconds / ours.cpuSeconds,
                    medians->at(i).peakRssMiB / ours.peakRssMiB);
    }
    return true;
}

// The child's side: unpacks one archive with UnZipThread.
int extract(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    UnZipThread worker;
    QObject::connect(&worker, &UnZipThread::done, &app, [&app] { app.exit(0); });
    QObject::connect(&worker, &UnZipThread::failed, &app, [&app] { app.exit(1); });
    QObject::connect(&worker, &UnZipThread::error, &app,
                     [](const QString &message) { std::fprintf(stderr, "%s\n", qPrintable(message)); });
    worker.setPaths(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    worker.start(QThread::InheritPriority);
    const int code = app.exec();
    worker.quit();
    worker.wait();
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--extract") == 0)
        return extract(argc, argv);
    if (argc > 2 && qstrcmp(argv[1], "--measure") == 0)
        return measureChild(argv + 2);

    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    QList<Contender> contenders{
        {"UnZipThread",
         [&self](const QString &archive, const QString &target) {
             return QStringList{self, QStringLiteral("--extract"), archive, target};
         }, {}, {}},
        {"unzip -o -q",
         [](const QString &archive, const QString &target) {
             return QStringList{QStringLiteral("unzip"), QStringLiteral("-o"), QStringLiteral("-q"), archive,
                                QStringLiteral("-d"), target};
         }, {}, {}},
        {"bsdtar -xf",
         [](const QString &archive, const QString &target) {
             return QStringList{QStringLiteral("bsdtar"), QStringLiteral("-xf"), archive, QStringLiteral("-C"), target};
         }, {}, {}},
    };

    Archive small{QStringLiteral("10,000 small files"), work.filePath(QStringLiteral("small.zip"))};
    Archive large{QStringLiteral("1 GiB in 4 files"), work.filePath(QStringLiteral("large.zip"))};
    std::printf("writing the archives in %s\n", qPrintable(work.path()));
    std::fflush(stdout);
    if (!writeSmallArchive(small.path, &small) || !writeLargeArchive(large.path, &large)) {
        std::fprintf(stderr, "cannot write the archives\n");
        return 1;
    }
    QList<Figures> smallFigures;
    QList<Figures> largeFigures;
    BenchCheck check;
    if (!measure(small, work.path(), contenders, &smallFigures, check)
        || !measure(large, work.path(), contenders, &largeFigures, check))
        return check.report();
    // Each ratio: the contender's time over ours, so that above 1 means
    // faster than the contender.
    const auto ratio = [](const QList<Figures> &figures, int contender) {
        return figures.at(contender).wallSeconds / figures.at(0).wallSeconds;
    };
    const auto fasterPeer = [](const QList<Figures> &figures) {
        return figures.at(1).wallSeconds <= figures.at(2).wallSeconds ? 1 : 2;
    };
    const int smallPeer = fasterPeer(smallFigures);
    const int largePeer = fasterPeer(largeFigures);
    const double smallRatio = ratio(smallFigures, smallPeer);
    const double largeRatio = ratio(largeFigures, largePeer);
    const double largeBsdtarRatio = ratio(largeFigures, 2);
    // Peak memory independent of the archive's size: the 1 GiB archive may
    // take no more than the small one and a margin.
    constexpr double kMemoryMarginMiB = 8.0;
    const double smallPeak = smallFigures.at(0).peakRssMiB;
    const double largePeak = largeFigures.at(0).peakRssMiB;
    check.positive("the small-files speed ratio", smallRatio);
    check.positive("the 1 GiB speed ratio", largeRatio);
    check.positive("the 1 GiB speed ratio against bsdtar", largeBsdtarRatio);
    if (!check.valid())
        return check.report();
    const auto verdict = [](bool met) { return met ? "met" : "not met"; };
    std::printf("\nfiles of unzip and bsdtar compared with ours by path, size and CRC-32: the same\n");
    std::printf("speed ratio (small files): %.2f against %s, the faster of unzip and bsdtar (goal >= 1.00: %s)\n",
                smallRatio, contenders.at(smallPeer).name, verdict(smallRatio >= 1.0));
    std::printf("speed ratio (1 GiB): %.2f against %s, the faster of unzip and bsdtar; %.2f against bsdtar -xf "
                "(goal >= 1.00 against bsdtar: %s)\n",
                largeRatio, contenders.at(largePeer).name, largeBsdtarRatio, verdict(largeBsdtarRatio >= 1.0));
    std::printf("UnZipThread's peak RSS: %.1f MiB on the small archive, %.1f MiB on the 1 GiB one (goal: "
                "independent of the archive's size, within %.0f MiB: %s)\n",
                smallPeak, largePeak, kMemoryMarginMiB, verdict(largePeak <= smallPeak + kMemoryMarginMiB));
    return 0;
}
