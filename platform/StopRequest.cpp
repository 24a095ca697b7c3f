#include "platform/StopRequest.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Set in the handler, before the loop hears of it.
volatile std::sig_atomic_t requestedSignal = 0;
volatile std::sig_atomic_t wakeDescriptor = -1;
volatile pid_t handlingProcess = 0;

void onStopSignal(int signalNumber)
{
    // A copy of this process between fork and exec has the handler too, but
    // no loop to end: the signal ends it as it would have without one.
    if (::getpid() != handlingProcess) {
        std::signal(signalNumber, SIG_DFL);
        std::raise(signalNumber);
        return;
    }
    const int savedErrno = errno;
    requestedSignal = signalNumber;
    // A full pipe has a wake-up waiting already.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeDescriptor, &byte, 1);
    errno = savedErrno;
}

} // namespace

StopRequest::StopRequest()
{
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    wakeDescriptor = m_pipe[1];
    handlingProcess = ::getpid();
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopRequest::woken);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        struct sigaction &saved = m_savedActions[i];
        sigaction(kStopSignals[i], nullptr, &saved);
        // A signal its starter had ignored (a start under nohup) stays
        // ignored: whoever started it meant it to live on without the terminal.
        if (saved.sa_handler == SIG_IGN && !(saved.sa_flags & SA_SIGINFO))
            continue;
        sigaction(kStopSignals[i], &action, nullptr);
    }
}

StopRequest::~StopRequest()
{
    if (m_pipe[0] < 0)
        return;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        sigaction(kStopSignals[i], &m_savedActions[i], nullptr);
    wakeDescriptor = -1;
    delete m_notifier;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

int StopRequest::signalNumber() const
{
    return int(requestedSignal);
}

bool StopRequest::pending()
{
    return requestedSignal != 0;
}

void StopRequest::woken()
{
    char bytes[64];
    while (::read(m_pipe[0], bytes, sizeof bytes) > 0) {
    }
    emit requested();
}

} // namespace Platform
