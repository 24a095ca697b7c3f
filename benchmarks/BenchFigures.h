#pragma once

// What one timed run of a benchmark measured, and the helpers that take the
// figures: CPU time from getrusage, medians of several rounds, and their
// min/median/max.
#include "BenchCheck.h"

#include <QList>
#include <QString>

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

// The least, middle and greatest of a figure over the rounds.
struct Spread
{
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spreadOf(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.first(), values.at(values.size() / 2), values.last()};
}

// "min/median/max", each with the given decimals.
inline QString shown(const Spread &spread, int decimals)
{
    return QStringLiteral("%1/%2/%3")
        .arg(spread.min, 0, 'f', decimals)
        .arg(spread.median, 0, 'f', decimals)
        .arg(spread.max, 0, 'f', decimals);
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
