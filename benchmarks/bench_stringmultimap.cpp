// Reading a game list: StringMultimap text against the same records as JSON
// read by QJsonDocument, at 1 MB and 8 MB, with logging off; the parse alone
// and the parse with the freeing of what was read. Also the cost of
// a log statement below the threshold against a bare log4cxx statement, and
// the time of a text of the same size whose keys come in reverse order.
// Both sides must read the records they were given.
#include "BenchCheck.h"
#include "BenchmarkData.h"
#include "records/StringMultimap.h"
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
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace BenchmarkData;

Logging::NamedLogger benchLogger("Benchmark");

const int kFieldsPerGame = 60;
const int kSourcesPerGame = 3;
const char *const kLocales[] = {"GBR_eng", "DEU_ger", "FRA_fre", "POL_pol"};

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

// One reading: building the records from the text, then freeing them; the
// best of several readings for each step.
struct ReadTimes
{
    double total = 1e300;
    double read = 1e300;
    double freed = 1e300;

    template<typename Records, typename Build>
    void measure(Build build)
    {
        const auto start = Clock::now();
        std::unique_ptr<Records> records = build();
        const auto built = Clock::now();
        records.reset();
        const auto freedAt = Clock::now();
        const std::chrono::duration<double, std::milli> reading = built - start;
        const std::chrono::duration<double, std::milli> freeing = freedAt - built;
        total = std::min(total, reading.count() + freeing.count());
        read = std::min(read, reading.count());
        freed = std::min(freed, freeing.count());
    }
};

struct Figures
{
    double megabytes;
    ReadTimes map;
    ReadTimes json;
};

Figures measure(int games, BenchCheck &check)
{
    const StringMultimap source = makeGameList(games);
    std::string text;
    source.encode(text);
    const QByteArray json = QJsonDocument(toJson(source)).toJson(QJsonDocument::Compact);

    // Taking turns, so that a busy moment of the machine does not fall on
    // one side only.
    Figures figures{double(text.size()) / (1024.0 * 1024.0), {}, {}};
    for (int run = 0; run < 9; ++run) {
        figures.map.measure<StringMultimap>([&] {
            auto map = std::make_unique<StringMultimap>();
            map->parse(text);
            return map;
        });
        figures.json.measure<QJsonDocument>(
            [&] { return std::make_unique<QJsonDocument>(QJsonDocument::fromJson(json)); });
    }
    std::size_t keys = 0;
    const std::string reversed = reverseOrderedText(text.size());
    const double reversedMs = bestOf(7, [&] {
        StringMultimap map;
        map.parse(reversed);
        keys += map.elements().size();
    });
    const std::string size = std::to_string(games) + " games";
    check.require(keys > 0, size + ": nothing was read from the text of keys in reverse order");
    StringMultimap parsed;
    parsed.parse(text);
    check.require(parsed == source, size + ": StringMultimap did not read back the records written");
    check.require(QJsonDocument::fromJson(json).object() == toJson(source),
                  size + ": QJsonDocument did not read back the records written");
    for (const auto &[name, times] : {std::pair<const char *, const ReadTimes *>{"StringMultimap", &figures.map},
                                      {"JSON", &figures.json}}) {
        check.positive(size + ": " + name + "'s read time", times->read);
        check.notNegative(size + ": " + name + "'s time to free", times->freed);
    }
    check.positive(size + ": the reverse-ordered text's time", reversedMs);
    if (!check.valid())
        return figures;

    const double jsonMegabytes = double(json.size()) / (1024.0 * 1024.0);
    std::printf("%4d games: StringMultimap %8zu bytes %8.2f ms (%6.2f ms/MB; read %.2f + freed %.2f)"
                " | JSON %8d bytes %8.2f ms (%6.2f ms/MB; read %.2f + freed %.2f)\n",
                games, text.size(), figures.map.total, figures.map.total / figures.megabytes,
                figures.map.read, figures.map.freed, int(json.size()), figures.json.total,
                figures.json.total / jsonMegabytes, figures.json.read, figures.json.freed);
    std::printf("%4d games' size as keys in reverse order: %8zu bytes %8.2f ms (%6.2f ms/MB)\n",
                games, reversed.size(), reversedMs,
                reversedMs / (double(reversed.size()) / (1024.0 * 1024.0)));
    return figures;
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

    BenchCheck check;
    const Figures small = measure(200, check);
    const Figures large = check.valid() ? measure(1600, check) : Figures{};
    if (!check.valid())
        return check.report();
    // Parsing is the call itself; freeing the records read is shown beside
    // it, since a list is read to be kept and freed once.
    for (const Figures *figures : {&small, &large}) {
        std::printf("ratio StringMultimap/JSON at %.1f MB: parse %.2f%s; parse and free %.2f\n",
                    figures->megabytes, figures->map.read / figures->json.read,
                    figures == &small ? " (goal <= 1.0)" : "",
                    figures->map.total / figures->json.total);
    }
    std::printf("growth %.1f MB -> %.1f MB: size x%.2f; parse: StringMultimap x%.2f, JSON x%.2f; "
                "parse and free: StringMultimap x%.2f, JSON x%.2f\n",
                small.megabytes, large.megabytes, large.megabytes / small.megabytes,
                large.map.read / small.map.read, large.json.read / small.json.read,
                large.map.total / small.map.total, large.json.total / small.json.total);

    const int calls = 2000000;
    const double ours = nanosecondsPerCall(calls, [](int i) { LOGN_TRACE(benchLogger, "value %1", i); });
    log4cxx::LoggerPtr bare = log4cxx::Logger::getLogger("BenchmarkBare");
    bare->setLevel(log4cxx::Level::getOff());
    const double plain = nanosecondsPerCall(calls, [&](int i) { LOG4CXX_TRACE(bare, "value " << i); });
    check.positive("LOGN_TRACE's time", ours);
    check.positive("LOG4CXX_TRACE's time", plain);
    if (!check.valid())
        return check.report();
    std::printf("log statement below the threshold: LOGN_TRACE %.1f ns/call, bare LOG4CXX_TRACE "
                "at OFF %.1f ns/call\n",
                ours, plain);
    return 0;
}
