#pragma once

#include <cstdint>
#include <string>

// The reporter of one running transfer. Its owner tells it the bytes done,
// again and again; at most once every two seconds it writes the speed over
// the whole interval since its last lines and, when the total is known and
// not exceeded, the remaining time and the byte counts ("##speed",
// "##remainung", "##bytes"). While it exists it is registered under its name
// in one process-wide registry.
class SpeedReporter final
{
public:
    // Kind, unit and name of a file fetcher's reporter, named by its target
    // (empty for a fetch into memory); a fetcher never gives it a total.
    static SpeedReporter forFetcher(const std::string &target);
    // Kind, unit and name of the reporter of a whole download job.
    static SpeedReporter forJob();

    SpeedReporter(std::string kind, std::string name, std::string unit);
    ~SpeedReporter();
    SpeedReporter(const SpeedReporter &) = delete;
    SpeedReporter &operator=(const SpeedReporter &) = delete;

    void report(std::uint64_t bytes);
    // The transfer's total bytes; 0 means unknown.
    void setTotal(std::uint64_t total);

    // The live reporter registered under a name, or nullptr.
    static const SpeedReporter *find(const std::string &name);

private:
    std::string m_kind;
    std::string m_name;
    std::string m_unit;
    // Byte count and clock reading of the last baseline.
    std::uint64_t m_bytes = 0;
    std::uint64_t m_total = 0;
    std::int64_t m_time = 0;
};
