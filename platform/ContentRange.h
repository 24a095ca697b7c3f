#pragma once

#include <QByteArray>

namespace Platform {

// "bytes first-last/total" of a partial answer (206); total is -1 for "*".
// One reading for every HTTP client of the programs: a partial answer is
// taken only when it starts at the byte that was asked for.
struct ContentRange
{
    bool valid = false;
    qint64 first = 0;
    qint64 total = -1;

    static ContentRange parse(const QByteArray &value);
    bool startsAt(qint64 requestedFirst) const { return valid && first == requestedFirst; }
};

} // namespace Platform
