// Reading the game list into games: a 200-game, 10-locale list parsed by the
// game repository (the record text, one game per entry of the current locale
// with its source and its check program, the locale map), against
// QJsonDocument reading the same records as JSON. Installs are left out.
// Prints the median times, CPU and wall, and the peak memory each side
// added, and "parse ratio", ours over JSON's (goal: under 100 ms and within 2x).
#include "BenchFigures.h"
#include "BenchmarkData.h"
#include "catalogue/GameRepository.h"
#include "platform/ProgramIdentity.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <functional>

#include <malloc.h>

using namespace BenchmarkData;

namespace {

const int kGames = 200;
const int kLocales = 10;
const int kRounds = 15;

double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// In a process of its own, so that neither side reuses memory the other, or
// the making of the data, left behind: the peak that one parse adds, in kB.
long measurePeak(const char *side)
{
    const StringMultimap list = makeCatalogue(kGames, kLocales);
    std::string text;
    list.encode(text);
    const QByteArray input = side == std::string("json")
                                 ? QJsonDocument(toJson(list)).toJson(QJsonDocument::Compact)
                                 : QByteArray::fromStdString(text);
    std::string().swap(text);
    const_cast<StringMultimap &>(list) = StringMultimap();
    malloc_trim(0);
    resetPeakResident();
    const long baseline = statusKilobytes("VmRSS");
    if (side == std::string("json")) {
        const QJsonDocument document = QJsonDocument::fromJson(input);
        const long peak = statusKilobytes("VmHWM") - baseline;
        return document.isNull() ? -1 : peak;
    }
    GameRepository::instance()->parseGameList(input);
    return statusKilobytes("VmHWM") - baseline;
}

long peakOfChild(const QString &side)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak"), side});
    child.waitForFinished(-1);
    return child.readAllStandardOutput().trimmed().toLong();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();

    // The one check program every game names must lie in the client's folder.
    QTemporaryDir workDir;
    Settings::instance()->setWorkingDir(workDir.path());
    Settings::instance()->setLocale(QStringLiteral("L0C_lng"));
    QDir(workDir.path()).mkdir(QStringLiteral("PeriphExec"));
    QFile check(Settings::instance()->getPeriphExecDir() + QStringLiteral("/check"));
    if (!check.open(QIODevice::WriteOnly))
        return 1;
    check.write("#!/bin/sh\nexit 0\n");
    check.close();
    if (app.arguments().size() == 3 && app.arguments().at(1) == QLatin1String("--peak")) {
        std::printf("%ld\n", measurePeak(qPrintable(app.arguments().at(2))));
        return 0;
    }

    const int games = kGames;
    const int locales = kLocales;
    const StringMultimap list = makeCatalogue(games, locales);
    std::string text;
    list.encode(text);
    const QByteArray bytes = QByteArray::fromStdString(text);
    const QByteArray json = QJsonDocument(toJson(list)).toJson(QJsonDocument::Compact);

    GameRepository *repository = GameRepository::instance();
    int filed = 0;
    int objects = 0;
    QList<double> oursWall;
    QList<double> theirWall;
    QList<double> oursCpu;
    QList<double> theirCpu;
    QList<double> wallRatios;
    QList<double> cpuRatios;
    // Each round times both sides back to back, taking turns on which goes
    // first, so that a busy moment of the machine falls on a pair; the
    // figures are medians over the rounds, the ratios the medians of the
    // pairs'. The parse is one thread's work: its CPU time leaves out the
    // waits for a core that a loaded machine adds to the wall time.
    const auto timed = [](const std::function<void()> &work, double *cpuMs) {
        const double cpuBefore = threadCpuMilliseconds();
        const double wallMs = millisecondsOf(work);
        *cpuMs = threadCpuMilliseconds() - cpuBefore;
        return wallMs;
    };
    for (int round = 0; round < kRounds; ++round) {
        repository->clear();
        double ourCpuMs = 0;
        double theirCpuMs = 0;
        const auto parseJson = [&] {
            return timed([&] { objects += QJsonDocument::fromJson(json).object().size(); }, &theirCpuMs);
        };
        const bool jsonFirst = round % 2 == 0;
        double theirWallMs = jsonFirst ? parseJson() : 0;
        const double ourWallMs = timed([&] { repository->parseGameList(bytes); }, &ourCpuMs);
        filed = repository->count();
        if (!jsonFirst)
            theirWallMs = parseJson();
        oursWall.append(ourWallMs);
        theirWall.append(theirWallMs);
        oursCpu.append(ourCpuMs);
        theirCpu.append(theirCpuMs);
        wallRatios.append(ourWallMs / theirWallMs);
        cpuRatios.append(ourCpuMs / theirCpuMs);
    }
    repository->clear();

    const long oursPeak = peakOfChild(QStringLiteral("ours"));
    const long jsonPeak = peakOfChild(QStringLiteral("json"));
    repository->parseGameList(bytes);

    // Both sides must have read the whole list.
    const bool same = filed == games && objects > 0
                      && QJsonDocument::fromJson(json).object() == toJson(repository->getGameListNode());
    std::printf("%d games x %d locales: %zu bytes as records, %d bytes as JSON\n", games, locales,
                text.size(), int(json.size()));
    std::printf("median of %d rounds, CPU time (wall time in brackets)\n", kRounds);
    std::printf("game repository parse: %.2f ms (%.2f ms; goal < 100 ms), peak +%ld kB, %d games filed\n",
                medianOf(oursCpu), medianOf(oursWall), oursPeak, filed);
    std::printf("QJsonDocument parse:   %.2f ms (%.2f ms), peak +%ld kB\n", medianOf(theirCpu),
                medianOf(theirWall), jsonPeak);
    std::printf("parse ratio %.2f in CPU time, %.2f in wall time (ours over JSON's, median of the rounds' pairs; "
                "goal <= 2.0); same records: %s\n",
                medianOf(cpuRatios), medianOf(wallRatios), same ? "yes" : "NO");
    return same ? 0 : 1;
}
