// Unpacking zip archives as a patch does (UnZipThread in a small program of
// its own, unzip_run, which links the unpacking alone and syncs what it
// unpacks before renaming it in) against `unzip -o -q` and `bsdtar -xf`, each
// followed by one `sync -f` of its output, the least that makes the peer's
// files as durable. Three archives: one entry (what a start costs), 10,000
// small files (the cost per file) and 1 GiB in four files, the last also with
// every contender held to one core and to two (taskset). Each contender runs
// as a child process of its own, started by a small measuring process, so
// that wait4 gives its own time, CPU and peak memory; every run starts a
// fresh process (cold), reading the archive from the page cache. Rounds
// alternate the order of the contenders; each figure is printed as the
// min/median/max over the rounds, and each ratio is taken round by round.
// The files every contender produced are compared by path, size and CRC-32.
#include "BenchFigures.h"
#include "BenchMeasured.h"
#include "BenchWorkFolder.h"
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

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

using TestSupport::ZipWriter;
using TestSupport::ZipWriterEntry;

namespace {

constexpr int kRounds = 5;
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

bool writeOneEntryArchive(const QString &path, Archive *archive)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    ZipWriter writer(&file);
    constexpr qint64 kSize = 4096;
    if (!writer.addGenerated(ZipWriterEntry("readme.txt"), kSize,
                             [](qint64 offset, char *buffer, qint64 length) { fillData(offset, buffer, length); }))
        return false;
    archive->unpackedBytes = kSize;
    archive->files = 1;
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
        // What the program prints is not the measuring process's answer.
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet < 0 || dup2(quiet, STDOUT_FILENO) < 0)
            _exit(127);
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
    return runMeasuring(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--measure")} + arguments,
                        figures);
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
};

// What one archive's rounds measured, per contender in the order given.
struct Measured
{
    QList<QList<Figures>> runs;
    // Contender's wall time over ours (the first's), round by round: above 1
    // means faster than the contender.
    Spread speedRatio(int contender) const
    {
        QList<double> ratios;
        for (int round = 0; round < runs.at(0).size(); ++round)
            ratios.append(runs.at(contender).at(round).wallSeconds / runs.at(0).at(round).wallSeconds);
        return spreadOf(ratios);
    }
    // Our CPU time over the contender's, round by round: at most 1 means no
    // more CPU than the contender.
    Spread cpuRatio(int contender) const
    {
        QList<double> ratios;
        for (int round = 0; round < runs.at(0).size(); ++round)
            ratios.append(runs.at(0).at(round).cpuSeconds / runs.at(contender).at(round).cpuSeconds);
        return spreadOf(ratios);
    }
    Spread field(int contender, double Figures::*value) const
    {
        QList<double> values;
        for (const Figures &run : runs.at(contender))
            values.append(run.*value);
        return spreadOf(values);
    }
};

// Unpacks the archive with every contender (behind `prefix`, a taskset),
// rounds alternating the order; false when one fails, their outputs differ
// or a figure is not a positive number, each fault noted in check.
bool measure(const Archive &archive, const QString &label, const QStringList &prefix, const QString &work,
             const QList<Contender> &contenders, Measured *measured, BenchCheck &check)
{
    warm(archive.path);
    measured->runs = QList<QList<Figures>>();
    for (int i = 0; i < contenders.size(); ++i)
        measured->runs.append(QList<Figures>());
    QList<QStringList> outputs;
    for (int i = 0; i < contenders.size(); ++i)
        outputs.append(QStringList());
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < contenders.size(); ++turn) {
            const int index = (round % 2 == 0) ? (round / 2 + turn) % contenders.size()
                                               : (contenders.size() - 1 - (round / 2 + turn) % contenders.size());
            const Contender &contender = contenders.at(index);
            const QString target = work + QStringLiteral("/out");
            QDir().mkpath(target);
            Figures figures;
            if (!runChild(prefix + contender.command(archive.path, target), &figures)) {
                check.fail(std::string(contender.name) + " failed on " + label.toStdString());
                return false;
            }
            measured->runs[index].append(figures);
            if (round == 0)
                outputs[index] = contents(target);
            QDir(target).removeRecursively();
            // The next run starts without this one's writes pending.
            ::sync();
        }
    }
    for (int i = 0; i < contenders.size(); ++i) {
        if (outputs.at(i).size() != archive.files || outputs.at(i) != outputs.first()) {
            check.fail(std::string(contenders.at(i).name) + " produced other files than " + contenders.first().name
                       + " on " + label.toStdString());
            return false;
        }
        for (const Figures &run : measured->runs.at(i))
            checkFigures(check, std::string(contenders.at(i).name) + " on " + label.toStdString(), run);
    }
    if (!check.valid())
        return false;
    std::printf("\n%s: %d files, %.1f MB packed, %.1f MB unpacked; min/median/max of %d rounds\n", qPrintable(label),
                archive.files, double(QFileInfo(archive.path).size()) / 1e6, double(archive.unpackedBytes) / 1e6,
                kRounds);
    std::printf("%-26s %24s %24s %20s\n", "", "wall s", "CPU s", "peak RSS MiB");
    for (int i = 0; i < contenders.size(); ++i) {
        std::printf("%-26s %24s %24s %20s\n", contenders.at(i).name,
                    qPrintable(shown(measured->field(i, &Figures::wallSeconds), 3)),
                    qPrintable(shown(measured->field(i, &Figures::cpuSeconds), 3)),
                    qPrintable(shown(measured->field(i, &Figures::peakRssMiB), 1)));
    }
    for (int i = 1; i < contenders.size(); ++i) {
        std::printf("%s's time over ours: %s; our CPU over its: %s\n", contenders.at(i).name,
                    qPrintable(shown(measured->speedRatio(i), 2)), qPrintable(shown(measured->cpuRatio(i), 2)));
    }
    std::fflush(stdout);
    return true;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QStringLiteral("unknown");
}

// A peer's command followed by one sync of the file system it wrote to.
QStringList thenSync(const QString &command)
{
    return {QStringLiteral("sh"), QStringLiteral("-c"), command + QStringLiteral(" && exec sync -f \"$2\""),
            QStringLiteral("sh")};
}

} // namespace

int main(int argc, char **argv)
{
    int cleanedExitCode = 0;
    if (!runWithTemporaryFolderRemoved(&cleanedExitCode))
        return cleanedExitCode;
    if (argc > 2 && qstrcmp(argv[1], "--measure") == 0)
        return measureChild(argv + 2);

    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    if (!work.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString unpacker = QStringLiteral(VLX_UNZIP_RUN);
    const QList<Contender> contenders{
        {"ours (unzip_run)",
         [&unpacker](const QString &archive, const QString &target) { return QStringList{unpacker, archive, target}; }},
        {"unzip -o -q; sync -f",
         [](const QString &archive, const QString &target) {
             return thenSync(QStringLiteral("unzip -o -q \"$1\" -d \"$2\"")) + QStringList{archive, target};
         }},
        {"bsdtar -xf; sync -f",
         [](const QString &archive, const QString &target) {
             return thenSync(QStringLiteral("bsdtar -xf \"$1\" -C \"$2\"")) + QStringList{archive, target};
         }},
    };
    const QList<Contender> againstBsdtar{contenders.at(0), contenders.at(2)};

    Archive one{QStringLiteral("one entry"), work.filePath(QStringLiteral("one.zip"))};
    Archive small{QStringLiteral("10,000 small files"), work.filePath(QStringLiteral("small.zip"))};
    Archive large{QStringLiteral("1 GiB in 4 files"), work.filePath(QStringLiteral("large.zip"))};
    std::printf("load average at the start: %s\n", qPrintable(loadAverage()));
    std::printf("writing the archives in %s\n", qPrintable(work.path()));
    std::fflush(stdout);
    if (!writeOneEntryArchive(one.path, &one) || !writeSmallArchive(small.path, &small)
        || !writeLargeArchive(large.path, &large)) {
        std::fprintf(stderr, "cannot write the archives\n");
        return 1;
    }
    const QStringList free;
    const QStringList oneCore{QStringLiteral("taskset"), QStringLiteral("-c"), QStringLiteral("0")};
    const QStringList twoCores{QStringLiteral("taskset"), QStringLiteral("-c"), QStringLiteral("0,1")};
    Measured oneFigures, smallFigures, largeFigures, oneCoreFigures, twoCoreFigures;
    BenchCheck check;
    if (!measure(one, one.label, free, work.path(), contenders, &oneFigures, check)
        || !measure(small, small.label, free, work.path(), contenders, &smallFigures, check)
        || !measure(large, large.label, free, work.path(), contenders, &largeFigures, check)
        || !measure(large, large.label + QStringLiteral(", one core (taskset -c 0)"), oneCore, work.path(), againstBsdtar,
                    &oneCoreFigures, check)
        || !measure(large, large.label + QStringLiteral(", two cores (taskset -c 0,1)"), twoCores, work.path(),
                    againstBsdtar, &twoCoreFigures, check))
        return check.report();

    // The cost of a file: what the small archive takes beyond one entry.
    QList<double> perFile;
    for (int i = 0; i < contenders.size(); ++i) {
        perFile.append((smallFigures.field(i, &Figures::wallSeconds).median
                        - oneFigures.field(i, &Figures::wallSeconds).median)
                       / (small.files - one.files) * 1e6);
        check.positive(std::string(contenders.at(i).name) + "'s cost per file", perFile.last());
    }
    const auto fasterPeer = [](const Measured &measured) {
        return measured.field(1, &Figures::wallSeconds).median <= measured.field(2, &Figures::wallSeconds).median ? 1 : 2;
    };
    const int smallPeer = fasterPeer(smallFigures);
    const Spread smallRatio = smallFigures.speedRatio(smallPeer);
    const Spread largeRatio = largeFigures.speedRatio(2);
    const Spread oneCoreRatio = oneCoreFigures.speedRatio(1);
    const Spread twoCoreRatio = twoCoreFigures.speedRatio(1);
    const Spread cpuRatio = largeFigures.cpuRatio(2);
    // Peak memory independent of the archive's size: the 1 GiB archive may
    // take no more than the small one and a margin.
    constexpr double kMemoryMarginMiB = 8.0;
    const double smallPeak = smallFigures.field(0, &Figures::peakRssMiB).median;
    const double largePeak = largeFigures.field(0, &Figures::peakRssMiB).median;
    for (const Spread &ratio : {smallRatio, largeRatio, oneCoreRatio, twoCoreRatio, cpuRatio})
        check.positive("a ratio", ratio.min);
    if (!check.valid())
        return check.report();
    const auto verdict = [](bool met) { return met ? "met" : "not met"; };
    std::printf("\nload average at the end: %s\n", qPrintable(loadAverage()));
    std::printf("files of unzip and bsdtar compared with ours by path, size and CRC-32: the same\n");
    std::printf("start-up (one entry, median wall s):");
    for (int i = 0; i < contenders.size(); ++i)
        std::printf(" %s %.3f;", contenders.at(i).name, oneFigures.field(i, &Figures::wallSeconds).median);
    std::printf("\ncost per file (10,000 small files less one entry, median, us):");
    for (int i = 0; i < contenders.size(); ++i)
        std::printf(" %s %.1f;", contenders.at(i).name, perFile.at(i));
    std::printf("\nspeed ratio (small files): %s against %s, the faster peer (min/median/max; goal median >= 1.00: %s)\n",
                qPrintable(shown(smallRatio, 2)), contenders.at(smallPeer).name, verdict(smallRatio.median >= 1.0));
    std::printf("speed ratio (1 GiB): %s against bsdtar (goal median >= 1.00: %s)\n", qPrintable(shown(largeRatio, 2)),
                verdict(largeRatio.median >= 1.0));
    std::printf("speed ratio (1 GiB, one core): %s against bsdtar (goal median >= 1.00: %s)\n",
                qPrintable(shown(oneCoreRatio, 2)), verdict(oneCoreRatio.median >= 1.0));
    std::printf("speed ratio (1 GiB, two cores): %s against bsdtar (goal median >= 1.00: %s)\n",
                qPrintable(shown(twoCoreRatio, 2)), verdict(twoCoreRatio.median >= 1.0));
    std::printf("CPU ratio (1 GiB): %s, our CPU time over bsdtar's (goal median <= 1.00: %s)\n",
                qPrintable(shown(cpuRatio, 2)), verdict(cpuRatio.median <= 1.0));
    std::printf("our peak RSS: %.1f MiB on the small archive, %.1f MiB on the 1 GiB one (goal: independent of the "
                "archive's size, within %.0f MiB: %s)\n",
                smallPeak, largePeak, kMemoryMarginMiB, verdict(largePeak <= smallPeak + kMemoryMarginMiB));
    return 0;
}
