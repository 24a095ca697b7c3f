// Reading the game list into games: a 200-game, 10-locale list parsed by the
// game repository (the record text, one game per entry of the current locale
// with its source and its check program, the locale map), against
// QJsonDocument reading the same records as JSON. Installs are left out.
// Prints the best time and the peak memory each side added, and "parse
// ratio", ours over JSON's (goal: under 100 ms and within 2x).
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

#include <malloc.h>

using namespace BenchmarkData;

namespace {

const int kGames = 200;
const int kLocales = 10;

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
    double ours = 1e300;
    double theirs = 1e300;
    // Taking turns, so that a busy moment of the machine does not fall on one side only.
    for (int run = 0; run < 9; ++run) {
        repository->clear();
        ours = std::min(ours, millisecondsOf([&] { repository->parseGameList(bytes); }));
        filed = repository->count();
        theirs = std::min(theirs, millisecondsOf([&] {
                              objects += QJsonDocument::fromJson(json).object().size();
                          }));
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
    std::printf("game repository parse: %.2f ms (goal < 100 ms), peak +%ld kB, %d games filed\n", ours,
                oursPeak, filed);
    std::printf("QJsonDocument parse:   %.2f ms, peak +%ld kB\n", theirs, jsonPeak);
    std::printf("parse ratio %.2f (ours over JSON's; goal <= 2.0); same records: %s\n", ours / theirs,
                same ? "yes" : "NO");
    return same ? 0 : 1;
}
