#include "download/TickSpeedEstimate.h"

#include <cmath>
#include <limits>

namespace {

// A speed past the int range (several GB/s) stops at its end, since the
// figures are ints; converting it unchecked would be undefined.
int clampedToInt(double value)
{
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(std::trunc(value));
}

} // namespace

void TickSpeedEstimate::clearSamples()
{
    m_samples.clear();
}

bool TickSpeedEstimate::addSample(qint64 speed, qint64 remaining)
{
    const int newest = clampedToInt(double(speed));
    m_samples.append(newest);
    if (m_samples.size() < minSamples)
        return false;
    if (m_samples.size() > maxSamples)
        m_samples.removeFirst();

    qint64 sum = 0;
    for (int sample : qAsConst(m_samples))
        sum += sample;
    const qint64 average = sum / m_samples.size();
    const int estimate = average > 0 && remaining > 0 ? clampedToInt(double(remaining / average)) : -1;

    // Single precision throughout, the older share rounded to float first.
    const float olderSpeed = 0.9f * float(m_smoothedSpeed);
    m_smoothedSpeed = clampedToInt(0.1f * float(newest) + olderSpeed);
    m_smoothedRemaining = clampedToInt(0.9f * float(m_smoothedRemaining) + 0.1f * float(estimate));
    return true;
}
