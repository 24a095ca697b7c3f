#pragma once

#include <QList>
#include <QtGlobal>

// The speed and remaining time that the HTTP download shows from its ticks.
// The speed shown is the newest tick's speed blended into the one shown
// before; the time left is taken at the mean of the last speeds and blended
// into the time shown before, so that neither jumps with every tick.
class TickSpeedEstimate final
{
public:
    static constexpr int minSamples = 4;
    static constexpr int maxSamples = 20;

    // Forgets the speeds of an earlier request; the figures shown stay.
    void clearSamples();
    // One tick's speed in bytes per second (above 0) and the bytes still
    // missing. False while too few speeds are known to give figures.
    bool addSample(qint64 speed, qint64 remaining);

    int bytesPerSecond() const { return m_smoothedSpeed; }
    int secondsRemaining() const { return m_smoothedRemaining; }

private:
    QList<int> m_samples;
    int m_smoothedRemaining = 0;
    int m_smoothedSpeed = 0;
};
