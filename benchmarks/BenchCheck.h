#pragma once

// The check every benchmark makes before it prints a ratio or a verdict: its
// figures are numbers of the right sign and its contenders produced the same
// output. A failed check prints "INVALID: <why>" for each fault and the
// benchmark ends with a non-zero exit instead of printing ratios.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

class BenchCheck final
{
public:
    // A time, a size or a rate: a number above zero.
    void positive(const std::string &what, double value)
    {
        if (!std::isfinite(value) || value <= 0)
            fail(what + " is " + shown(value) + ", not a positive number");
    }

    // A count or a difference that may be zero but never below.
    void notNegative(const std::string &what, double value)
    {
        if (!std::isfinite(value) || value < 0)
            fail(what + " is " + shown(value) + ", not zero or more");
    }

    // A figure that was not measured at all.
    void present(const std::string &what, bool measured)
    {
        if (!measured)
            fail(what + " is missing");
    }

    // An ordering two figures of one clock must keep.
    void notAfter(const std::string &earlier, double earlierValue, const std::string &later, double laterValue)
    {
        if (!(earlierValue <= laterValue))
            fail(earlier + " (" + shown(earlierValue) + ") lies after " + later + " (" + shown(laterValue) + ")");
    }

    // The run's own output check, or any other condition the figures need.
    void require(bool holds, const std::string &why)
    {
        if (!holds)
            fail(why);
    }

    void fail(const std::string &why) { m_faults.push_back(why); }

    bool valid() const { return m_faults.empty(); }
    const std::vector<std::string> &faults() const { return m_faults; }

    // Prints each fault as "INVALID: <why>" where the ratios would have
    // been; answers the benchmark's exit code.
    int report(std::FILE *out = stdout) const
    {
        for (const std::string &fault : m_faults)
            std::fprintf(out, "INVALID: %s\n", fault.c_str());
        std::fflush(out);
        return m_faults.empty() ? 0 : 1;
    }

private:
    static std::string shown(double value)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }

    std::vector<std::string> m_faults;
};
