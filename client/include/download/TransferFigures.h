#pragma once

#include <QtGlobal>

// The figures a progress report carries besides the share held.
struct TransferFigures
{
    int bytesPerSecond;
    // -1 while no rate is known.
    int secondsRemaining;
};

// Truncated toward zero and held to the int range; a value without a number
// (infinite or not a number, as from a garbled report) gives 0.
int truncatedToInt(double value);

// Share of size held, 0 to 1: 0 while either is not positive, 1 past size.
float progressShare(qint64 downloaded, qint64 size);

// Rate of delta bytes over elapsedMs and the time the remaining bytes take at
// it, each truncated toward zero and held to the int range. With no time
// between two reports (elapsedMs not positive, as at the first report) or no
// bytes between them there is nothing to divide by: the rate is 0 and the
// remaining time -1.
TransferFigures transferFigures(qint64 delta, qint64 elapsedMs, qint64 remaining);
