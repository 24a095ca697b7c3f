/*
 * Searches the command lines of the other processes under /proc for a text, stopping at the first
 * match.
 */
#include "platform/ProcessArguments.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace Platform {

bool anyProcessArgumentHolds(const QString &text)
{
    const QByteArray wanted = QFile::encodeName(text);
    const QString self = QString::number(::getpid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toUInt(&numeric);
        if (!numeric || entry == self)
            continue;
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process that ended since the listing, or whose command line may not be read, is passed
        // over like one without the text.
        if (!commandLine.open(QIODevice::ReadOnly))
            continue;
        // The kernel separates arguments with NUL bytes; splitting there keeps a match from
        // spanning two arguments.
        for (const QByteArray &argument : commandLine.readAll().split('\0')) {
            if (argument.contains(wanted))
                return true;
        }
    }
    return false;
}

} // namespace Platform
