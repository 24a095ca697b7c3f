// sources: client/src/process/ReportReader.cpp
// packages: Qt5Core
//
// Reads any bytes as a child's standard output, cut into reads at places the
// last four bytes choose, and takes every complete report after each read as
// the process does. The reports and the text left over must be those of one
// reading of the whole text by the rule (the first "##", the first blank
// after it, the first "^^" after that), the room held after a read stays in
// proportion to the text left over, and every blank-separated field of a
// report reads as the C library reads it in the "C" locale.
#include "process/ReportReader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <locale.h>

namespace {

struct Reading
{
    std::vector<ReportReader::Report> reports;
    std::string pending;
};

bool sameReading(const Reading &a, const Reading &b)
{
    const auto sameReport = [](const ReportReader::Report &x, const ReportReader::Report &y) {
        return x.type == y.type && x.value == y.value;
    };
    return a.pending == b.pending
        && std::equal(a.reports.begin(), a.reports.end(), b.reports.begin(), b.reports.end(),
                      sameReport);
}

Reading readWhole(const std::string &text)
{
    Reading reading;
    std::size_t from = 0;
    for (;;) {
        const std::size_t start = text.find("##", from);
        if (start == std::string::npos)
            break;
        const std::size_t blank = text.find(' ', start + 2);
        if (blank == std::string::npos)
            break;
        const std::size_t end = text.find("^^", blank + 1);
        if (end == std::string::npos)
            break;
        reading.reports.push_back({text.substr(start + 2, blank - start - 2),
                                   text.substr(blank + 1, end - blank - 1)});
        from = end + 2;
    }
    reading.pending = text.substr(from);
    return reading;
}

// Mostly short reads, which cut marks and reports apart, now and then a long one.
std::size_t nextReadSize(std::minstd_rand &random)
{
    const std::uint32_t draw = random();
    return (draw & 3) == 0 ? (draw >> 2) % 512 : (draw >> 2) % 5;
}

Reading readInPieces(const std::string &text, std::uint32_t seed)
{
    Reading reading;
    ReportReader reader;
    ReportReader::Report report;
    std::minstd_rand random(seed);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t size = std::min(nextReadSize(random), text.size() - at);
        reader.append(text.data() + at, size);
        at += size;
        while (reader.next(report))
            reading.reports.push_back(report);
        // A growing string may hold up to twice its text.
        if (reader.retainedBytes() > 2 * reader.pending().size() + 32)
            std::abort();
    }
    reading.pending = reader.pending();
    return reading;
}

locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

bool isCSpace(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f'
        || byte == '\r';
}

// The C library also reads hexadecimal numbers, which the downloader never
// writes and the reader does not take.
bool isHexadecimal(const std::string &field)
{
    std::size_t at = 0;
    while (at < field.size() && isCSpace(field[at]))
        ++at;
    if (at < field.size() && (field[at] == '+' || field[at] == '-'))
        ++at;
    return at + 1 < field.size() && field[at] == '0' && (field[at + 1] == 'x' || field[at + 1] == 'X');
}

void checkNumbers(const std::string &field)
{
    // The C library stops at a NUL byte; the reader's numbers end there too.
    const std::string text = field.substr(0, field.find('\0'));
    if (reportInteger(field) != strtoll_l(text.c_str(), nullptr, 10, cLocale()))
        std::abort();
    if (isHexadecimal(text))
        return;
    const double expected = strtod_l(text.c_str(), nullptr, cLocale());
    const double read = reportNumber(field);
    if (std::isnan(expected) ? !std::isnan(read)
                             : read != expected || std::signbit(read) != std::signbit(expected))
        std::abort();
}

void checkFields(const std::string &value)
{
    std::size_t from = 0;
    for (;;) {
        const std::size_t blank = value.find(' ', from);
        checkNumbers(value.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
        if (blank == std::string::npos)
            return;
        from = blank + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    // Taken from the end, so that a corpus file starts with its text.
    const std::uint32_t seed = provider.ConsumeIntegral<std::uint32_t>();
    const std::string text = provider.ConsumeRemainingBytesAsString();

    const Reading expected = readWhole(text);
    const Reading read = readInPieces(text, seed);
    if (!sameReading(read, expected))
        std::abort();
    for (const ReportReader::Report &report : read.reports) {
        checkNumbers(report.value);
        checkFields(report.value);
    }
    return 0;
}
