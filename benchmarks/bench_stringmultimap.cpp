// Reading a game list: StringMultimap text against the same records as JSON
// read by QJsonDocument, at 1 MB and 8 MB, with logging off. Also the cost of
// a log statement below the threshold against a bare log4cxx statement, and
// the time of a text of the same size whose keys come in reverse order.
#include "core/StringMultimap.h"
#include "platform/ProgramIdentity.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

Logging::NamedLogger benchLogger("Benchmark");

const int kFieldsPerGame = 60;
const int kSourcesPerGame = 3;
const char *const kLocales[] = {"GBR_eng", "DEU_ger", "FRA_fre", "POL_pol"};

std::string filler(int seed, int length)
{
    static const char words[] = "lorem ipsum dolor sit amet, consectetur adipiscing elit sed do "
                                "eiusmod tempor incididunt ut labore et dolore magna aliqua ";
    std::string text;
    for (int i = 0; int(text.size()) < length; ++i)
        text += words[(seed * 7 + i) % (sizeof words - 1)];
    return text;
}

// One game of a game list: flat fields, download sources and per-locale texts.
StringMultimap makeGame(int index)
{
    StringMultimap game;
    game.add("id", index);
    game.add("loc_name", "Game " + std::to_string(index));
    for (int field = 0; field < kFieldsPerGame - 8; ++field) {
        const std::string key = "field_" + std::to_string(field);
        game.add(key, filler(index + field, 20 + (index * 13 + field * 29) % 90));
    }
    game.add("exec_parms", "-windowed\n-skipintro");
    game.add("install_path", "C:\\Games\\Velmorworks\\Game" + std::to_string(index));
    for (int source = 0; source < kSourcesPerGame; ++source) {
        StringMultimap entry;
        entry.add("url", "http://cdn" + std::to_string(source) + ".example.net/games/"
                             + std::to_string(index) + "/setup.part" + std::to_string(source));
        entry.add("size", 1073741824LL + index * 1000 + source);
        entry.add("hash", std::string(128, "0123456789ABCDEF"[(index + source) % 16]));
        entry.add("kind", source == 0 ? "torrent" : "http");
        game.addChild("Source", entry);
    }
    for (const char *locale : kLocales) {
        StringMultimap texts;
        texts.add("title", filler(index, 30));
        texts.add("description", filler(index + 1, 160));
        game.addChild(locale, texts);
    }
    return game;
}

StringMultimap makeGameList(int games)
{
    StringMultimap list;
    list.add("version", 42);
    for (int index = 0; index < games; ++index)
        list.addChild("game", makeGame(index));
    return list;
}

QJsonValue toJson(const StringMultimap::ValueList &values)
{
    if (values.size() == 1)
        return QString::fromStdString(values.front());
    QJsonArray array;
    for (const std::string &value : values)
        array.append(QString::fromStdString(value));
    return array;
}

// The same records as JSON: a value list becomes a text (one value) or an
// array, a list of nested maps an array of objects.
QJsonObject toJson(const StringMultimap &map)
{
    QJsonObject object;
    for (const auto &[key, values] : map.elements())
        object.insert(QString::fromStdString(key), toJson(values));
    for (const auto &[key, children] : map.children()) {
        QJsonArray array;
        for (const StringMultimap &child : children)
            array.append(toJson(child));
        object.insert(QString::fromStdString(key), array);
    }
    return object;
}

// Distinct keys in reverse order, as hostile input could send them, until
// the text reaches size bytes.
std::string reverseOrderedText(std::size_t size)
{
    const std::string value = filler(0, 40);
    const std::size_t lineSize = std::string("key_0000000: ").size() + value.size() + 1;
    std::string text;
    text.reserve(size + lineSize);
    char key[32];
    for (std::size_t line = size / lineSize + 1; line-- > 0;) {
        std::snprintf(key, sizeof key, "key_%07zu: ", line);
        text += key;
        text += value;
        text += '\n';
    }
    return text;
}

double millisecondsOf(const std::function<void()> &work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best of a few runs, in milliseconds.
double bestOf(int runs, const std::function<void()> &work)
{
    double best = 1e300;
    for (int run = 0; run < runs; ++run)
        best = std::min(best, millisecondsOf(work));
    return best;
}

// Best of a few runs of each, taking turns, so that a busy moment of the
// machine does not fall on one side only.
std::pair<double, double> bestOfEach(int runs, const std::function<void()> &first,
                                     const std::function<void()> &second)
{
    std::pair<double, double> best(1e300, 1e300);
    for (int run = 0; run < runs; ++run) {
        best.first = std::min(best.first, millisecondsOf(first));
        best.second = std::min(best.second, millisecondsOf(second));
    }
    return best;
}

struct Figures
{
    double megabytes;
    double mapMs;
    double jsonMs;
};

Figures measure(int games)
{
    const StringMultimap source = makeGameList(games);
    std::string text;
    source.encode(text);
    const QByteArray json = QJsonDocument(toJson(source)).toJson(QJsonDocument::Compact);

    std::size_t sink = 0;
    const auto [mapMs, jsonMs] = bestOfEach(
        9,
        [&] {
            StringMultimap map;
            map.parse(text);
            sink += map.childCount("game");
        },
        [&] {
            const QJsonDocument document = QJsonDocument::fromJson(json);
            sink += std::size_t(document.object().size());
        });
    const std::string reversed = reverseOrderedText(text.size());
    const double reversedMs = bestOf(7, [&] {
        StringMultimap map;
        map.parse(reversed);
        sink += map.elements().size();
    });
    if (sink == 0)
        std::printf("nothing was read\n");

    const double megabytes = double(text.size()) / (1024.0 * 1024.0);
    std::printf("%4d games: StringMultimap %8zu bytes %8.2f ms (%6.2f ms/MB) | JSON %8d bytes "
                "%8.2f ms (%6.2f ms/MB)\n",
                games, text.size(), mapMs, mapMs / megabytes, int(json.size()), jsonMs,
                jsonMs / (double(json.size()) / (1024.0 * 1024.0)));
    std::printf("%4d games' size as keys in reverse order: %8zu bytes %8.2f ms (%6.2f ms/MB)\n",
                games, reversed.size(), reversedMs,
                reversedMs / (double(reversed.size()) / (1024.0 * 1024.0)));
    return {megabytes, mapMs, jsonMs};
}

double nanosecondsPerCall(int calls, const std::function<void(int)> &statement)
{
    return bestOf(5, [&] {
               for (int i = 0; i < calls; ++i)
                   statement(i);
           })
        * 1e6 / calls;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();

    log4cxx::Logger *named = benchLogger.logger();
    const bool off = !named->isEnabledFor(VLX_LEVEL_TRACE);
    std::printf("logging threshold: %s\n",
                off ? "OFF for TRACE (as measured)" : "TRACE enabled: figures include log output");

    const Figures small = measure(200);
    const Figures large = measure(1600);
    std::printf("ratio StringMultimap/JSON at %.1f MB: %.2f (goal <= 1.0)\n", small.megabytes,
                small.mapMs / small.jsonMs);
    std::printf("ratio StringMultimap/JSON at %.1f MB: %.2f\n", large.megabytes,
                large.mapMs / large.jsonMs);
    std::printf("growth %.1f MB -> %.1f MB: size x%.2f, StringMultimap time x%.2f, JSON time x%.2f\n",
                small.megabytes, large.megabytes, large.megabytes / small.megabytes,
                large.mapMs / small.mapMs, large.jsonMs / small.jsonMs);

    const int calls = 2000000;
    const double ours = nanosecondsPerCall(calls, [](int i) { LOGN_TRACE(benchLogger, "value %1", i); });
    log4cxx::LoggerPtr bare = log4cxx::Logger::getLogger("BenchmarkBare");
    bare->setLevel(log4cxx::Level::getOff());
    const double plain = nanosecondsPerCall(calls, [&](int i) { LOG4CXX_TRACE(bare, "value " << i); });
    std::printf("log statement below the threshold: LOGN_TRACE %.1f ns/call, bare LOG4CXX_TRACE "
                "at OFF %.1f ns/call\n",
                ours, plain);
    return 0;
}
