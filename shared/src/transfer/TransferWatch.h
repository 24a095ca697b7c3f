#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <utility>

// The limits every HTTP road holds a server to, however it paces its bytes:
// the whole answer head within 30 s of the request (connecting and the TLS
// handshake included), then at least 1 KiB of body in every 60 s. A trickle
// moves neither limit, as it would an idle timer. The owner tells the watch
// where the request stands; expired() says which limit the server missed.
// A transfer that must end as a whole (the launcher's update) gets
// wholeLimit(): 10 minutes, plus its announced size at 64 KiB/s, the extra
// time at most the 10 minutes again: whatever a server announces, the
// client waits no more than 20 minutes.
// Tests shorten the limits through VLX_TEST_FETCH_LIMITS_MS ("head,window" or
// "head,window,whole" in milliseconds, whole being the 10 minutes, which
// also bounds the extra time); nothing lengthens them.
class TransferWatch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferWatch)

public:
    enum class Limit { Head, Rate };
    Q_ENUM(Limit)

    static constexpr std::chrono::milliseconds kHeadLimit{30000};
    static constexpr std::chrono::milliseconds kRateWindow{60000};
    static constexpr qint64 kLeastWindowBytes = 1024;
    static constexpr std::chrono::milliseconds kWholeFloor{600000};
    static constexpr qint64 kWholeLeastBytesPerSecond = 64 * 1024;

    explicit TransferWatch(QObject *parent = nullptr);

    // The limits of this run: the constants, or shorter where a test asks.
    static std::chrono::milliseconds headLimit();
    static std::chrono::milliseconds rateWindow();
    // The time a whole transfer of announcedBytes (0: not known yet) may take.
    static std::chrono::milliseconds wholeLimit(quint64 announcedBytes);

    // At the request: the head's deadline runs from now.
    void startHead();
    // Once the head is complete: the body's rate counts from now.
    void startBody();
    void bodyReceived(qint64 bytes);
    void stop();

    // The reason for a log line.
    static const char *describe(Limit limit);

signals:
    void expired(TransferWatch::Limit limit);

private:
    void arm(qint64 deadlineMs);
    void onTimeout();

    qint64 m_headLimitMs;
    qint64 m_windowMs;
    QElapsedTimer m_clock;
    QTimer m_timer;
    bool m_inBody = false;
    qint64 m_deadlineMs = 0;
    qint64 m_bodyBytes = 0;
    // (time, body bytes by then) of the arrivals within the last KiB, the
    // first one the oldest: the window fails one window after it.
    std::deque<std::pair<qint64, qint64>> m_arrivals;
};
