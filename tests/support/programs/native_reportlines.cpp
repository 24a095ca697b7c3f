// Writes report lines on request, one command per line on standard input, so
// that a test sees each line arrive before the next is written. Qt takes the
// locale of the environment at start-up, as it does in the downloader.
//
//   total_progress <progress>
//   entry_progress <id> <fraction>
//   job <total> <count> <later count> <microseconds later>
//   fetcher <target> <count> <later count> <microseconds later>
//   locale                  answers the decimal point of the process locale
//
// The reporters of "job" and "fetcher" read a clock that moves only by the
// given microseconds.

#include "ElapsedClock.h"
#include "ReportLines.h"
#include "SpeedReporter.h"

#include <QCoreApplication>

#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::int64_t g_now = 0;

std::vector<std::string> words(const std::string &line)
{
    std::istringstream stream(line);
    std::vector<std::string> found;
    for (std::string word; stream >> word;)
        found.push_back(word);
    return found;
}

// Read as the "C" locale does, whatever the process locale.
template <typename Number>
Number number(const std::string &text)
{
    Number value{};
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void twoReports(SpeedReporter &reporter, const std::vector<std::string> &command)
{
    reporter.report(number<std::uint64_t>(command.at(2)));
    g_now += number<std::int64_t>(command.at(4));
    reporter.report(number<std::uint64_t>(command.at(3)));
}

bool run(const std::vector<std::string> &command)
{
    const std::string &verb = command.at(0);
    if (verb == "total_progress" && command.size() == 2) {
        ReportLines::totalProgress(number<float>(command[1]));
    } else if (verb == "entry_progress" && command.size() == 3) {
        ReportLines::entryProgress(number<std::uint64_t>(command[1]), number<float>(command[2]));
    } else if (verb == "job" && command.size() == 5) {
        SpeedReporter reporter = SpeedReporter::forJob();
        reporter.setTotal(number<std::uint64_t>(command[1]));
        twoReports(reporter, command);
    } else if (verb == "fetcher" && command.size() == 5) {
        SpeedReporter reporter = SpeedReporter::forFetcher(command[1]);
        twoReports(reporter, command);
    } else if (verb == "locale" && command.size() == 1) {
        std::printf("%s\n", std::localeconv()->decimal_point);
        std::fflush(stdout);
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    setElapsedClockSourceForTest([] { return g_now; });
    // Waiting for a command must not flush the output, or a line the writer
    // failed to flush would still arrive.
    std::cin.tie(nullptr);
    for (std::string line; std::getline(std::cin, line);) {
        const std::vector<std::string> command = words(line);
        if (command.empty() || !run(command)) {
            std::fprintf(stderr, "unknown command '%s'\n", line.c_str());
            return 2;
        }
    }
    return 0;
}
