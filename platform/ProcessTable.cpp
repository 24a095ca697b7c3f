/*
 * Turns the text files under /proc/PID into ProcessInfo values. snapshot, find and isAlive go
 * through readProcess, which joins fields from "status" and "stat" with the executable's name and
 * yields nothing when a required field is missing. childrenOf reads only the parent field of each
 * listed process. No state is kept between calls and /proc changes meanwhile, so a result
 * describes the moment of its reads and a process may be gone by the time the caller uses it.
 */
#include "platform/ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <unistd.h>

namespace Platform {

namespace {

QString procPath(quint32 pid, const char *entry)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// A file that cannot be opened reads as empty, so callers notice a vanished process by the fields
// they fail to find.
QByteArray readProcFile(quint32 pid, const char *entry)
{
    QFile file(procPath(pid, entry));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The kernel marks the link of an executable that was replaced or deleted.
QString executableFromLink(const QString &target)
{
    static const QString deletedMark = QStringLiteral(" (deleted)");
    QString path = target;
    // "/opt/app/tool (deleted)" gives "tool", so a program whose file was replaced while it runs
    // keeps its name.
    if (path.endsWith(deletedMark))
        path.chop(deletedMark.size());
    return QFileInfo(path).fileName();
}

QString executableName(quint32 pid)
{
    const QString target = QFile::symLinkTarget(procPath(pid, "exe"));
    if (!target.isEmpty())
        return executableFromLink(target);
    const QByteArray commandLine = readProcFile(pid, "cmdline");
    // Without a NUL, indexOf gives -1 and left(-1) returns the whole text; an empty command line
    // thus ends as an empty name.
    const QByteArray argv0 = commandLine.left(commandLine.indexOf('\0'));
    return QFileInfo(QString::fromLocal8Bit(argv0)).fileName();
}

// "Name:\tvalue\n" lines; returns the value's first field.
QByteArray statusField(const QByteArray &status, const QByteArray &key)
{
    // The key includes its colon and must start the line. "Uid:\t1000\t1001\t1001\t1001" gives
    // "1000", the real id, which the kernel lists first.
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).simplified().split(' ').value(0);
    }
    return {};
}

// The start time of /proc/PID/stat (field 22). The fields are counted after
// the command name, which is in parentheses and may hold blanks and ")".
std::optional<quint64> startTimeOf(quint32 pid)
{
    const QByteArray stat = readProcFile(pid, "stat");
    // The last ")" ends the name: in "42 (a) b) S 1 ..." the fields begin at "S", where the first
    // ")" would shift them all by one.
    const int nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(nameEnd + 1).simplified().split(' ');
    constexpr int startTimeField = 22 - 3; // the list starts with field 3, the state
    bool ok = false;
    // Index 19 of the list; for a shorter list value() gives an empty array, whose conversion
    // fails and leaves ok false.
    const quint64 startTime = fields.value(startTimeField).toULongLong(&ok);
    return ok ? std::optional<quint64>(startTime) : std::nullopt;
}

std::optional<ProcessInfo> readProcess(quint32 pid)
{
    const QByteArray status = readProcFile(pid, "status");
    bool parentOk = false;
    bool uidOk = false;
    ProcessInfo info;
    info.pid = pid;
    info.parentPid = statusField(status, "PPid:").toUInt(&parentOk);
    info.realUid = statusField(status, "Uid:").toUInt(&uidOk);
    const QByteArray state = statusField(status, "State:");
    const std::optional<quint64> startTime = startTimeOf(pid);
    // The name is not among the required fields: a process with an unknown executable is still
    // reported, with an empty name.
    if (!parentOk || !uidOk || state.isEmpty() || !startTime)
        return std::nullopt;
    info.startTime = *startTime;
    info.state = state.at(0);
    info.executableName = executableName(pid);
    return info;
}

QList<quint32> processIds(bool *listed)
{
    QDir proc(QStringLiteral("/proc"));
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    *listed = !entries.isEmpty();
    QList<quint32> ids;
    for (const QString &entry : entries) {
        bool isNumber = false;
        const quint32 pid = entry.toUInt(&isNumber);
        if (isNumber)
            ids.append(pid);
    }
    // The folder listing is ordered by name, which puts "10" before "9"; sorting the numbers gives
    // the ascending order callers are promised.
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

std::optional<QList<ProcessInfo>> ProcessTable::snapshot()
{
    bool listed = false;
    const QList<quint32> ids = processIds(&listed);
    if (!listed)
        return std::nullopt;
    QList<ProcessInfo> processes;
    processes.reserve(ids.size());
    for (quint32 pid : ids) {
        // A process may end between the listing and the read; it is then left out.
        if (std::optional<ProcessInfo> info = readProcess(pid))
            processes.append(*info);
    }
    return processes;
}

std::optional<ProcessInfo> ProcessTable::find(quint32 pid)
{
    return readProcess(pid);
}

QList<quint32> ProcessTable::childrenOf(quint32 pid)
{
    bool listed = false;
    QList<quint32> children;
    for (quint32 candidate : processIds(&listed)) {
        const QByteArray status = readProcFile(candidate, "status");
        bool ok = false;
        // A failed conversion returns 0, so without the check of ok a process that vanished would
        // pass as a child of pid 0.
        if (statusField(status, "PPid:").toUInt(&ok) == pid && ok)
            children.append(candidate);
    }
    return children;
}

bool ProcessTable::isAlive(quint32 pid)
{
    const std::optional<ProcessInfo> info = readProcess(pid);
    return info && info->state != 'Z' && info->state != 'X';
}

quint32 ProcessTable::currentUid()
{
    return ::getuid();
}

} // namespace Platform
