#pragma once

#include "platform/ProcessTable.h"

namespace Platform {

// A handle on one process of the calling user, through which it can be ended.
// The handle pins the process: once open, a recycled process id can no longer
// make terminate() hit another process, and info() was read while the process
// the handle names was still alive.
class ProcessHandle final
{
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle &&other) noexcept;
    ProcessHandle &operator=(ProcessHandle &&other) noexcept;
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    // Opens the process for termination. Fails with EPERM for a process of
    // another user, with ESRCH for one that does not exist or has ended.
    static ProcessHandle open(quint32 pid);

    bool isValid() const { return m_fd >= 0; }
    // The errno of the failed open or of the last failed terminate(); 0 otherwise.
    int error() const { return m_error; }
    const ProcessInfo &info() const { return m_info; }
    // Whether the pinned process is the one an earlier look-up described: the
    // same id, parent and start time. A process that was given the id of an
    // ended one since the look-up fails this.
    bool isProcess(const ProcessInfo &lookedUp) const;

    // Ends the process at once (SIGKILL). Nothing is waited for.
    bool terminate();

private:
    void close();

    int m_fd = -1;
    int m_error = 0;
    ProcessInfo m_info;
};

} // namespace Platform
