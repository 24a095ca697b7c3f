// Reading the game list into games: a 200-game, 10-locale list parsed by the
// game repository (the record text, one game per entry of the current locale
// with its source and its check program, the locale map), against
// QJsonDocument reading the same records as JSON. Installs are left out; the
// run's settings and registry lie in a temporary folder of its own. Prints
// the times, CPU and wall, as min/median/max over the rounds, the peak memory
// each side added, and "parse ratio", ours over JSON's in CPU time, as
// min/median/max of the rounds' pairs (goal: under 100 ms, median ratio
// within 1.1x), once both are seen to hold the same records.
#include "BenchCheck.h"
#include "BenchFigures.h"
#include "BenchWorkFolder.h"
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

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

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

// The child's figure, or -1 when it gave none.
long peakOfChild(const QString &side)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak"), side});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return -1;
    bool number = false;
    const long peak = child.readAllStandardOutput().trimmed().toLong(&number);
    return number ? peak : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    int cleanedExitCode = 0;
    if (!runWithTemporaryFolderRemoved(&cleanedExitCode))
        return cleanedExitCode;
    // The settings and registry of the run are its own.
    QTemporaryDir workDir;
    keepSettingsIn(workDir);
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();

    // The one check program every game names must lie in the client's folder.
    Settings::instance()->setWorkingDir(workDir.path());
    Settings::instance()->setLocale(QStringLiteral("L0C_lng"));
    QDir(workDir.path()).mkdir(QStringLiteral("PeriphExec"));
    QFile checkProgram(Settings::instance()->getPeriphExecDir() + QStringLiteral("/check"));
    if (!checkProgram.open(QIODevice::WriteOnly))
        return 1;
    checkProgram.write("#!/bin/sh\nexit 0\n");
    checkProgram.close();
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
    BenchCheck check;
    check.require(filed == games, "the game repository filed " + std::to_string(filed) + " of "
                                      + std::to_string(games) + " games");
    check.require(objects > 0 && QJsonDocument::fromJson(json).object() == toJson(repository->getGameListNode()),
                  "the game repository and QJsonDocument did not read the same records");
    check.positive("our median CPU time", medianOf(oursCpu));
    check.positive("our median wall time", medianOf(oursWall));
    check.positive("QJsonDocument's median CPU time", medianOf(theirCpu));
    check.positive("QJsonDocument's median wall time", medianOf(theirWall));
    check.positive("the median CPU time ratio", medianOf(cpuRatios));
    check.positive("the median wall time ratio", medianOf(wallRatios));
    check.present("our peak", oursPeak >= 0);
    check.present("QJsonDocument's peak", jsonPeak >= 0);
    if (!check.valid())
        return check.report();
    std::printf("%d games x %d locales: %zu bytes as records, %d bytes as JSON\n", games, locales,
                text.size(), int(json.size()));
    const auto spread = [](const QList<double> &values) { return shown(spreadOf(values), 2).toStdString(); };
    std::printf("min/median/max of %d rounds, CPU time (wall time in brackets)\n", kRounds);
    std::printf("game repository parse: %s ms (%s ms; goal < 100 ms), peak +%ld kB, %d games filed\n",
                spread(oursCpu).c_str(), spread(oursWall).c_str(), oursPeak, filed);
    std::printf("QJsonDocument parse:   %s ms (%s ms), peak +%ld kB\n", spread(theirCpu).c_str(),
                spread(theirWall).c_str(), jsonPeak);
    std::printf("same records: yes\n");
    std::printf("parse ratio: %s (CPU time, ours over JSON's, of the rounds' pairs; goal: median <= 1.1); "
                "in wall time %s\n",
                spread(cpuRatios).c_str(), spread(wallRatios).c_str());
    return 0;
}
