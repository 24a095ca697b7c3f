#pragma once

#include <QList>
#include <QString>

namespace log4cxx {
class Logger;
}

// Finds, lists and ends other processes of the machine by executable name or
// by parent. Names are executable file names without a folder. Only processes
// of the calling user are ever ended.
namespace ProcessHelper {

// The id of the first process (in ascending id order) whose executable name is
// exactly `name` and that may be ended; -1 when there is none.
qint32 findProcessId(const QString &name);

// Ends the process findProcessId finds; true when it was ended.
bool terminateProcess(const QString &name);

// Ends every process whose name equals `name` ignoring letter case; false only
// when the process list cannot be read.
bool terminateProcessesByName(const QString &name);

// Ends the processes of every name in a "|"-separated list, in which a
// backslash makes the next character part of the name; pauses 50 ms after
// each name, the empty ones included.
void killProcesses(const QString &list);

// The ids of the direct children of pid (never grandchildren).
QList<quint32> getChildProcesses(quint32 pid);

log4cxx::Logger *logger();

} // namespace ProcessHelper
