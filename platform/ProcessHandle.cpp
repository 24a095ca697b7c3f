#include "platform/ProcessHandle.h"

#include <cerrno>
#include <csignal>
#include <utility>

// This C library's header declares the functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

namespace Platform {

ProcessHandle::~ProcessHandle()
{
    close();
}

ProcessHandle::ProcessHandle(ProcessHandle &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_error(other.m_error), m_info(std::move(other.m_info))
{
}

ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_error = other.m_error;
        m_info = std::move(other.m_info);
    }
    return *this;
}

ProcessHandle ProcessHandle::open(quint32 pid)
{
    ProcessHandle handle;
    // Id 0 names no process of its own; pidfd_open would refuse it anyway.
    if (pid == 0) {
        handle.m_error = ESRCH;
        return handle;
    }
    const int fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        handle.m_error = errno;
        return handle;
    }
    handle.m_fd = fd;
    const std::optional<ProcessInfo> info = ProcessTable::find(pid);
    // The signal-0 probe after the read proves that the read described the
    // process this descriptor pins, not a successor under a recycled id.
    if (!info || ::pidfd_send_signal(fd, 0, nullptr, 0) != 0) {
        handle.close();
        handle.m_error = ESRCH;
        return handle;
    }
    if (info->realUid != ProcessTable::currentUid()) {
        handle.close();
        handle.m_error = EPERM;
        return handle;
    }
    handle.m_info = *info;
    return handle;
}

bool ProcessHandle::isProcess(const ProcessInfo &lookedUp) const
{
    return isValid() && m_info.pid == lookedUp.pid && m_info.parentPid == lookedUp.parentPid
           && m_info.startTime == lookedUp.startTime;
}

bool ProcessHandle::terminate()
{
    if (m_fd < 0)
        return false;
    if (::pidfd_send_signal(m_fd, SIGKILL, nullptr, 0) != 0) {
        m_error = errno;
        return false;
    }
    m_error = 0;
    return true;
}

void ProcessHandle::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace Platform
