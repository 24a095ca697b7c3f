#pragma once

// Shared by the benchmarks: record texts of the game list's shape, their JSON
// twin for QJsonDocument, timing and peak memory.
#include "records/StringMultimap.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace BenchmarkData {

using Clock = std::chrono::steady_clock;

inline std::string filler(int seed, int length)
{
    static const char words[] = "lorem ipsum dolor sit amet, consectetur adipiscing elit sed do "
                                "eiusmod tempor incididunt ut labore et dolore magna aliqua ";
    std::string text;
    for (int i = 0; int(text.size()) < length; ++i)
        text += words[(seed * 7 + i) % (sizeof words - 1)];
    return text;
}

inline QJsonValue toJson(const StringMultimap::ValueList &values)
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
inline QJsonObject toJson(const StringMultimap &map)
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

inline double millisecondsOf(const std::function<void()> &work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Best of a few runs, in milliseconds.
inline double bestOf(int runs, const std::function<void()> &work)
{
    double best = 1e300;
    for (int run = 0; run < runs; ++run)
        best = std::min(best, millisecondsOf(work));
    return best;
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM"), -1 when missing.
inline long statusKilobytes(const char *field)
{
    long value = -1;
    if (std::FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::string prefix = std::string(field) + ":";
        while (value < 0 && std::fgets(line, sizeof line, status))
            if (std::string(line).rfind(prefix, 0) == 0)
                std::sscanf(line + prefix.size(), "%ld", &value);
        std::fclose(status);
    }
    return value;
}

// Starts the peak resident set (VmHWM) afresh from the current one.
inline void resetPeakResident()
{
    if (std::FILE *clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
}

// One catalogue entry of the game list: every key a game reads, a type-3
// source, the shared check program, settings and ID mappings.
inline StringMultimap makeCatalogueEntry(int index, const std::string &locale)
{
    const std::string id = "game" + std::to_string(index);
    StringMultimap entry;
    entry.add("id", id);
    entry.add("loc_name", "Game " + std::to_string(index) + " " + locale);
    entry.add("int_loc_name", locale);
    entry.add("translated", "1");
    entry.add("install_logsize", 120000 + index);
    entry.add("installed_size", 4000000000LL + index);
    entry.add("integration_level", index % 256);
    entry.add("uninstaller", "unins000.exe");
    entry.add("reg_version", "Version");
    entry.add("executable", "{reg_base:InstallPath}\\bin\\" + id + ".exe");
    entry.add("reg_bases", "HKEY_LOCAL_MACHINE\\Software\\Velmorworks\\" + id);
    entry.add("reg_instdir_keys", "InstallPath");
    for (const char *key : {"exec_parms", "setup_parms", "uninst_parms", "hostile_autorun_keys"}) {
        entry.add(key, filler(index, 24));
        entry.add(key, filler(index + 1, 16));
    }
    entry.add("prelaunch_parms", "--host");
    entry.add("prelaunch_parms", id + ".velmorworks.com");
    StringMultimap source;
    source.add("size", 8000000000LL + index);
    source.add("type", 3);
    source.add("location", "cdn_" + id);
    StringMultimap outer;
    outer.addChild("Source", source);
    entry.addChild("Source", outer);
    StringMultimap program;
    program.add("filename", "check");
    program.add("size", 4096);
    StringMultimap check;
    check.add("checksum", std::string(128, 'A'));
    check.addChild("Source", program);
    entry.addChild("PrelaunchCheck", check);
    StringMultimap mappings;
    mappings.add("store", std::to_string(100000 + index));
    entry.addChild("ID_Mappings", mappings);
    StringMultimap settings;
    settings.add("app_id", std::to_string(index));
    settings.add("app_mutex", id + "_mutex");
    entry.addChild("Settings", settings);
    StringMultimap localeSettings;
    localeSettings.add("description", filler(index, 300));
    entry.addChild("LocaleSettings", localeSettings);
    return entry;
}

// A game list of games × locales: every locale holds every game, each
// offered in every locale.
inline StringMultimap makeCatalogue(int games, int locales)
{
    StringMultimap list;
    StringMultimap gameSet;
    for (int l = 0; l < locales; ++l) {
        const std::string locale = "L" + std::to_string(l) + "C_lng";
        list.add("locale", locale);
        StringMultimap node;
        for (int index = 0; index < games; ++index) {
            node.addChild("Games", makeCatalogueEntry(index, locale));
            for (int offered = 0; offered < locales; ++offered)
                node.add("locales_game" + std::to_string(index), "L" + std::to_string(offered) + "C_lng");
        }
        gameSet.addChild(locale, node);
    }
    list.addChild("GameSet", gameSet);
    StringMultimap sources;
    for (int index = 0; index < games; ++index) {
        StringMultimap source;
        source.add("type", "Hydra");
        source.add("primary_filename", "setup.bin");
        source.add("url", "http://cdn.example.net/game" + std::to_string(index));
        sources.addChild("cdn_game" + std::to_string(index), source);
    }
    list.addChild("ExternalDownloads", sources);
    return list;
}

} // namespace BenchmarkData
