// The downloader's report reader on floods of reports, delivered in the
// 64 KiB pieces a pipe hands over, against one plain pass of std::string::find
// over the same text (counting end marks, cutting nothing): the time a reader
// cannot beat. Linear cost shows as a flat time per report across sizes.

#include "BenchCheck.h"
#include "process/ReportReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string flood(int count)
{
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += i % 2 ? "##bytes Download " + std::to_string(i) + " " + std::to_string(count) + " main^^\n"
                      : "##speed Download " + std::to_string(i) + ".5 bps main^^\n";
    }
    return text;
}

template<typename Work>
double seconds(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    constexpr std::size_t kPiece = 65536;
    std::printf("%10s %14s %14s %8s %16s\n", "reports", "reader ns/rep", "find ns/rep", "ratio",
                "peak held bytes");
    for (const int count : {10000, 100000, 1000000}) {
        const std::string text = flood(count);

        int taken = 0;
        std::size_t peak = 0;
        const double reader = seconds([&] {
            ReportReader reading;
            ReportReader::Report report;
            for (std::size_t at = 0; at < text.size(); at += kPiece) {
                reading.append(text.data() + at, std::min(kPiece, text.size() - at));
                while (reading.next(report))
                    ++taken;
                peak = std::max(peak, reading.retainedBytes());
            }
        });

        int marks = 0;
        const double peer = seconds([&] {
            for (std::size_t at = text.find("^^"); at != std::string::npos; at = text.find("^^", at + 2))
                ++marks;
        });

        BenchCheck check;
        check.require(taken == count && marks == count, "miscounted: " + std::to_string(taken) + " reports, "
                                                            + std::to_string(marks) + " marks of "
                                                            + std::to_string(count));
        check.positive("the reader's time", reader);
        check.positive("find's time", peer);
        if (!check.valid())
            return check.report();
        std::printf("%10d %14.1f %14.1f %8.2f %16zu\n", count, reader * 1e9 / count,
                    peer * 1e9 / count, reader / peer, peak);
    }
    return 0;
}
