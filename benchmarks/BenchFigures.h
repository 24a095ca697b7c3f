#pragma once

// What one timed run of a benchmark measured, and the helpers that take the
// figures: CPU time from getrusage, medians of several rounds.
#include "BenchCheck.h"

#include <QList>

#include <algorithm>
#include <string>
#include <sys/resource.h>

struct Figures
{
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakRssMiB = 0;
    double megabytesPerSecond(qint64 bytes) const { return double(bytes) / 1e6 / wallSeconds; }
};

inline double cpuSeconds(const rusage &usage)
{
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline rusage usageOf(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage;
}

inline double medianOf(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// A run's time, CPU time and peak memory: each is above zero, since ratios
// divide by them.
inline void checkFigures(BenchCheck &check, const std::string &name, const Figures &figures)
{
    check.positive(name + "'s wall time", figures.wallSeconds);
    check.positive(name + "'s CPU time", figures.cpuSeconds);
    check.positive(name + "'s peak RSS", figures.peakRssMiB);
}

// Each figure is the median of its own values over the runs.
inline Figures median(const QList<Figures> &runs)
{
    const auto middle = [&runs](double Figures::*field) {
        QList<double> values;
        for (const Figures &run : runs)
            values.append(run.*field);
        return medianOf(values);
    };
    Figures result;
    result.wallSeconds = middle(&Figures::wallSeconds);
    result.cpuSeconds = middle(&Figures::cpuSeconds);
    result.peakRssMiB = middle(&Figures::peakRssMiB);
    return result;
}
