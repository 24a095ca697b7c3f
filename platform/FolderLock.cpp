/*
 * Takes an exclusive flock on a folder's descriptor by polling, since a blocking flock has no time
 * limit, and closes the descriptor to drop the lock.
 */
#include "platform/FolderLock.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

} // namespace

FolderLock::~FolderLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FolderLock::acquire(const char *folder, int waitMs)
{
    // A descriptor left from a wait that ran out is used again.
    if (m_fd < 0) {
        // O_NONBLOCK: a FIFO swapped in for the folder never holds the caller.
        m_fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0)
            return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // With 120 ms to wait, tries come at about 0, 50, 100 and 150 ms.
        std::this_thread::sleep_for(kPollInterval);
    }
}

} // namespace Platform
