/*
 * Turns raw byte counts and times into the figures shown for a transfer: a progress share from 0
 * to 1, a speed per second and the seconds left. Results that do not fit an int are clamped.
 */
#include "download/TransferFigures.h"

#include <cmath>
#include <limits>

int truncatedToInt(double value)
{
    // Converting a value past the int range, or without a number, is undefined.
    constexpr double highest = std::numeric_limits<int>::max();
    constexpr double lowest = std::numeric_limits<int>::min();
    if (!std::isfinite(value))
        return 0;
    if (value >= highest)
        return std::numeric_limits<int>::max();
    if (value <= lowest)
        return std::numeric_limits<int>::min();
    return static_cast<int>(std::trunc(value));
}

float progressShare(qint64 downloaded, qint64 size)
{
    if (downloaded <= 0 || size <= 0)
        return 0;
    if (downloaded > size)
        return 1;
    // Divided as doubles, so large sizes lose precision only in the final rounding.
    return static_cast<float>(static_cast<double>(downloaded) / static_cast<double>(size));
}

TransferFigures transferFigures(qint64 delta, qint64 elapsedMs, qint64 remaining)
{
    // Without elapsed time or movement there is no estimate, marked by -1.
    if (elapsedMs <= 0)
        return {0, -1};
    const double rate = static_cast<double>(delta) * 1000.0 / static_cast<double>(elapsedMs);
    if (rate == 0)
        return {0, -1};
    // 500000 bytes in 250 ms give 2000000 per second; 10000000 remaining then take 5 seconds.
    return {truncatedToInt(rate), truncatedToInt(static_cast<double>(remaining) / rate)};
}
