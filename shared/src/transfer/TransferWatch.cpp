/*
 * Holds a server to one deadline at a time, using one clock and a single-shot timer: first for the
 * answer head, then for a sliding window over the body. startHead() restarts the clock,
 * startBody() switches to the window, and bodyReceived() moves the deadline on once enough bytes
 * have come. Unless stop() comes first, onTimeout() emits expired() with the limit that was
 * missed.
 */
#include "transfer/TransferWatch.h"

#include <QByteArray>
#include <QList>

#include <algorithm>

namespace {

// The limit at `index` of those the test environment asks for, taken only
// when it is shorter.
std::chrono::milliseconds shortened(std::chrono::milliseconds limit, int index)
{
    bool number = false;
    // An unset variable or a list too short for index gives an empty text, which does not parse;
    // limit then stays, as it does for zero and negative numbers.
    const qint64 value = qgetenv("VLX_TEST_FETCH_LIMITS_MS").split(',').value(index).trimmed().toLongLong(&number);
    return number && value > 0 && value < limit.count() ? std::chrono::milliseconds(value) : limit;
}

} // namespace

TransferWatch::TransferWatch(QObject *parent)
    : QObject(parent)
    , m_headLimitMs(headLimit().count())
    , m_windowMs(rateWindow().count())
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TransferWatch::onTimeout);
}

std::chrono::milliseconds TransferWatch::headLimit()
{
    return shortened(kHeadLimit, 0);
}

std::chrono::milliseconds TransferWatch::rateWindow()
{
    return shortened(kRateWindow, 1);
}

std::chrono::milliseconds TransferWatch::wholeLimit(quint64 announcedBytes)
{
    const std::chrono::milliseconds floor = shortened(kWholeFloor, 2);
    // Bounded before the multiplication, which could overflow otherwise.
    const quint64 mostCounted = quint64(floor.count()) * quint64(kWholeLeastBytesPerSecond) / 1000;
    // With the unshortened floor, at most 600000 * 65536 / 1000 = 39321600 bytes count: 6553600
    // announced bytes add 100 s, larger sizes at most 600 s.
    const quint64 counted = std::min(announcedBytes, mostCounted);
    return floor + std::chrono::milliseconds(qint64(counted * 1000 / quint64(kWholeLeastBytesPerSecond)));
}

void TransferWatch::startHead()
{
    m_clock.start();
    m_inBody = false;
    m_arrivals.clear();
    arm(m_headLimitMs);
}

void TransferWatch::startBody()
{
    if (!m_clock.isValid())
        m_clock.start();
    m_inBody = true;
    m_bodyBytes = 0;
    // This zero-byte entry opens the first window and keeps the deque non-empty for back() and
    // front() in bodyReceived().
    m_arrivals.assign(1, {m_clock.elapsed(), 0});
    arm(m_arrivals.front().first + m_windowMs);
}

void TransferWatch::bodyReceived(qint64 bytes)
{
    if (!m_inBody || bytes <= 0)
        return;
    m_bodyBytes += bytes;
    const qint64 now = m_clock.elapsed();
    if (m_arrivals.back().first == now)
        m_arrivals.back().second = m_bodyBytes;
    else
        m_arrivals.emplace_back(now, m_bodyBytes);
    // Arrivals a whole KiB back no longer decide when the window fails.
    while (m_arrivals.front().second <= m_bodyBytes - kLeastWindowBytes)
        m_arrivals.pop_front();
    // The newest entry is never dropped, as its count equals the total. With a body begun at 0 s,
    // 600 bytes at 10 s and 500 at 20 s drop the entry (0, 0), so the deadline moves from 60 s to
    // 70 s.
    const qint64 deadline = m_arrivals.front().first + m_windowMs;
    if (deadline != m_deadlineMs)
        arm(deadline);
}

void TransferWatch::stop()
{
    m_timer.stop();
    m_inBody = false;
    m_arrivals.clear();
}

const char *TransferWatch::describe(Limit limit)
{
    return limit == Limit::Head ? "no complete answer head within the time limit"
                                : "the answer's body came slower than the lowest rate";
}

void TransferWatch::arm(qint64 deadlineMs)
{
    m_deadlineMs = deadlineMs;
    m_timer.start(int(std::max<qint64>(deadlineMs - m_clock.elapsed(), 0)));
}

void TransferWatch::onTimeout()
{
    // A timer may fire a little early.
    if (m_clock.elapsed() < m_deadlineMs) {
        arm(m_deadlineMs);
        return;
    }
    emit expired(m_inBody ? Limit::Rate : Limit::Head);
}
