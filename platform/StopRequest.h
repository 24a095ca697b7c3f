#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

namespace Platform {

// A program asked to end (SIGTERM from a parent or a session that ends it,
// SIGINT from Ctrl+C, SIGHUP from a terminal or session that goes away).
// The handler only notes the signal and writes one byte to a pipe of its
// own; requested() then comes from the event loop, woken by that byte,
// where the program can save its state and end in its own time. A copy of
// the process between fork and exec still ends on the signal.
class StopRequest final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StopRequest)

public:
    // Takes the three signals for the life of the object; one object at a
    // time, on the main thread.
    StopRequest();
    ~StopRequest() override;

    // The signal that asked to end; 0 while none has.
    int signalNumber() const;

    // Whether a signal has asked this process to end, also before its loop
    // has heard of it: a session that ends signals the client and its
    // children together, and a child's end may come first.
    static bool pending();

signals:
    void requested();

private:
    void woken();

    int m_pipe[2] = {-1, -1};
    // What the three signals did before, put back at the end.
    struct sigaction m_savedActions[3] {};
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace Platform
