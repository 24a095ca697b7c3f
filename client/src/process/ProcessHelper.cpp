#include "process/ProcessHelper.h"

#include "records/StringMultimap.h"
#include "platform/ProcessHandle.h"
#include "platform/ProcessTable.h"
#include "utils/Logging.h"
#include "utils/NamedLogger.h"

#include <QThread>

#include <string>
#include <vector>

namespace ProcessHelper {

namespace {

Logging::NamedLogger processHelperLogger("ProcessHelper");

// The longest name the lookup accepts, terminator excluded: the system's
// maximum path length that the lookup's name buffer was sized for.
constexpr int kMaxNameLength = 259;
constexpr unsigned long kPauseAfterNameMs = 50;

// A process whose executable cannot be named (a kernel thread, a zombie)
// answers to no name, not even the empty one.
bool hasName(const Platform::ProcessInfo &process, const QString &name)
{
    return !process.executableName.isEmpty() && process.executableName == name;
}

bool hasNameIgnoringCase(const Platform::ProcessInfo &process, const QString &name)
{
    return !process.executableName.isEmpty() && process.executableName.toLower() == name.toLower();
}

} // namespace

qint32 findProcessId(const QString &name)
{
    if (name.size() > kMaxNameLength)
        return -1;
    const std::optional<QList<Platform::ProcessInfo>> processes = Platform::ProcessTable::snapshot();
    if (!processes)
        return -1;
    for (const Platform::ProcessInfo &process : *processes) {
        if (!hasName(process, name))
            continue;
        // Only a process that may be ended counts; others of the name are passed over.
        const Platform::ProcessHandle handle = Platform::ProcessHandle::open(process.pid);
        if (handle.isValid() && hasName(handle.info(), name))
            return static_cast<qint32>(process.pid);
    }
    return -1;
}

bool terminateProcess(const QString &name)
{
    const qint32 pid = findProcessId(name);
    if (pid == -1)
        return false;
    Platform::ProcessHandle handle = Platform::ProcessHandle::open(static_cast<quint32>(pid));
    // The id may have been given to another program since the look-up.
    if (!handle.isValid() || !hasName(handle.info(), name))
        return false;
    return handle.terminate();
}

bool terminateProcessesByName(const QString &name)
{
    const std::optional<QList<Platform::ProcessInfo>> processes = Platform::ProcessTable::snapshot();
    if (!processes)
        return false;
    LOGN_TRACE(processHelperLogger, "Trying to terminate process '%1'", name);
    for (const Platform::ProcessInfo &process : *processes) {
        if (!hasNameIgnoringCase(process, name))
            continue;
        Platform::ProcessHandle handle = Platform::ProcessHandle::open(process.pid);
        if (!handle.isValid() || !hasNameIgnoringCase(handle.info(), name))
            continue;
        LOGN_INFO(processHelperLogger, "Terminating process '%1'", handle.info().executableName);
        handle.terminate();
    }
    return true;
}

void killProcesses(const QString &list)
{
    LOGN_TRACE(processHelperLogger, "killProcesses %1", list);
    if (list.isEmpty())
        return;
    std::vector<std::string> names;
    splitEscaped(names, list.toUtf8().toStdString(), '|', '\\');
    for (const std::string &name : names) {
        terminateProcessesByName(QString::fromStdString(name));
        QThread::msleep(kPauseAfterNameMs);
    }
}

QList<quint32> getChildProcesses(quint32 pid)
{
    return Platform::ProcessTable::childrenOf(pid);
}

log4cxx::Logger *logger()
{
    return processHelperLogger.logger();
}

} // namespace ProcessHelper
