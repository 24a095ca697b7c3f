#include "download/TickSpeedEstimate.h"

#include "download/TransferFigures.h"

void TickSpeedEstimate::clearSamples()
{
    m_samples.clear();
}

bool TickSpeedEstimate::addSample(qint64 speed, qint64 remaining)
{
    // A speed past the int range (several GB/s) stops at its end, since the
    // figures are ints.
    const int newest = truncatedToInt(double(speed));
    m_samples.append(newest);
    if (m_samples.size() < minSamples)
        return false;
    if (m_samples.size() > maxSamples)
        m_samples.removeFirst();

    qint64 sum = 0;
    for (int sample : qAsConst(m_samples))
        sum += sample;
    const qint64 average = sum / m_samples.size();
    const int estimate = average > 0 && remaining > 0 ? truncatedToInt(double(remaining / average)) : -1;

    // Single precision throughout, the older share rounded to float first.
    const float olderSpeed = 0.9f * float(m_smoothedSpeed);
    m_smoothedSpeed = truncatedToInt(0.1f * float(newest) + olderSpeed);
    m_smoothedRemaining = truncatedToInt(0.9f * float(m_smoothedRemaining) + 0.1f * float(estimate));
    return true;
}
