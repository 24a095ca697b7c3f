#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace Platform {

// What the system tells about one running process.
struct ProcessInfo
{
    quint32 pid = 0;
    quint32 parentPid = 0;
    quint32 realUid = 0;
    // 'R', 'S', 'Z' ... as the kernel reports it; 'Z' has ended but is not reaped yet.
    char state = '?';
    // The file name of the executable, without its folder; empty when unknown.
    QString executableName;
    // When the process started, in clock ticks after boot: with the id, it
    // tells a process from a later one that was given the same id.
    quint64 startTime = 0;
};

// Reads the process list from /proc. A process's name is the file name of its
// executable (/proc/PID/exe), else that of its argv[0] when the link cannot be
// read (another user's process, say).
class ProcessTable final
{
public:
    // Every process, in ascending id order; nothing when /proc cannot be listed.
    static std::optional<QList<ProcessInfo>> snapshot();
    // One process, or nothing when it does not exist (any more).
    static std::optional<ProcessInfo> find(quint32 pid);
    // The ids of the processes whose parent is pid, in ascending order.
    static QList<quint32> childrenOf(quint32 pid);
    // Whether a process of this id exists and has not ended (a zombie has ended).
    static bool isAlive(quint32 pid);
    // The real user id of the calling process.
    static quint32 currentUid();
};

} // namespace Platform
