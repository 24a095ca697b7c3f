// Install: pointing the game's desktop shortcut at the client.
#include "install/Install.h"

#include "catalogue/Game.h"
#include "platform/AutostartEntry.h"
#include "platform/FileReplacement.h"
#include "platform/PathSegment.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QByteArray kDesktopGroup("[Desktop Entry]");
const QByteArray kExecKey("Exec");
const QByteArray kIconKey("Icon");
constexpr int kMaxFolderDepth = 4;

// Every subfolder down to kMaxFolderDepth levels, depth-first, unsorted.
void collectSubfolders(const QString &folder, int &depth, QStringList &found)
{
    if (depth >= kMaxFolderDepth)
        return;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllDirs | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        if (!entry.isDir())
            continue;
        found.append(entry.absoluteFilePath());
        ++depth;
        collectSubfolders(entry.absoluteFilePath(), depth, found);
        --depth;
    }
}

QString firstExisting(const QStringList &folders, const QStringList &names)
{
    for (const QString &folder : folders) {
        for (const QString &name : names) {
            const QString candidate = folder + QLatin1Char('/') + name;
            if (QFile::exists(candidate))
                return candidate;
        }
    }
    return {};
}

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

// A line of a desktop entry file as the format reads it: blanks before the
// key, around "=" and after the value do not count. The bytes are kept as
// they are: the format asks for UTF-8, but a file may hold other bytes.
struct EntryLine
{
    bool isGroup = false;
    QByteArray group;
    QByteArray key;
    QByteArray value;
};

EntryLine readLine(const QByteArray &line)
{
    EntryLine read;
    const QByteArray text = line.trimmed();
    if (text.startsWith('[')) {
        read.isGroup = true;
        read.group = text;
        return read;
    }
    const int equals = text.indexOf('=');
    if (text.startsWith('#') || equals <= 0)
        return read;
    read.key = text.left(equals);
    while (!read.key.isEmpty() && isBlank(read.key.back()))
        read.key.chop(1);
    int valueStart = equals + 1;
    while (valueStart < text.size() && isBlank(text.at(valueStart)))
        ++valueStart;
    read.value = text.mid(valueStart);
    return read;
}

// The Exec value split into its program (escapes of the desktop entry format
// undone) and the raw bytes of its arguments.
struct ExecParts
{
    QByteArray program;
    QByteArray argumentsText;
};

ExecParts splitExec(const QByteArray &value)
{
    // Value escapes first (\s, \\ ...), then the quoting of the command line.
    QByteArray line;
    for (int i = 0; i < value.size(); ++i) {
        if (value.at(i) == '\\' && i + 1 < value.size()) {
            const char next = value.at(++i);
            line += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            line += value.at(i);
        }
    }
    ExecParts parts;
    int i = 0;
    if (line.startsWith('"')) {
        for (i = 1; i < line.size() && line.at(i) != '"'; ++i) {
            if (line.at(i) == '\\' && i + 1 < line.size())
                ++i;
            parts.program += line.at(i);
        }
        ++i;
    } else {
        while (i < line.size() && !isBlank(line.at(i)) && line.at(i) != '\n' && line.at(i) != '\r')
            parts.program += line.at(i++);
    }
    parts.program.replace("%%", "%");
    parts.argumentsText = line.mid(i);
    return parts;
}

// A value with the escapes of the desktop entry format, so that it reads back
// as these bytes.
QByteArray escapedValue(const QByteArray &value)
{
    QByteArray text;
    for (int i = 0; i < value.size(); ++i) {
        const char ch = value.at(i);
        text += ch == '\\' ? QByteArray("\\\\")
                : ch == '\n' ? QByteArray("\\n")
                : ch == '\t' ? QByteArray("\\t")
                : ch == '\r' ? QByteArray("\\r")
                // Blanks before a value do not count.
                : ch == ' ' && i == 0 ? QByteArray("\\s")
                : QByteArray(1, ch);
    }
    return text;
}

// The desktop entry's Exec and Icon rewritten in place, every other byte of
// the file kept; a negative result on failure, 0 when written or already
// pointing with these arguments.
int rewriteShellLink(const QString &linkPath, const QString &targetPath, const QStringList &arguments)
{
    // A pipe or device of that name would block the read; a symbolic link
    // would have its target, wherever it lies, written.
    const QFileInfo link(linkPath);
    if (link.isSymLink() || !link.isFile())
        return -1;
    QFile file(linkPath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QByteArrayList lines = file.readAll().split('\n');
    file.close();

    int groupLine = -1;
    int execLine = -1;
    int iconLine = -1;
    QByteArray currentExec;
    for (int i = 0; i < lines.size(); ++i) {
        const EntryLine line = readLine(lines.at(i));
        if (line.isGroup) {
            if (groupLine >= 0)
                break;
            if (line.group == kDesktopGroup)
                groupLine = i;
        } else if (groupLine >= 0 && line.key == kExecKey) {
            execLine = i;
            currentExec = line.value;
        } else if (groupLine >= 0 && line.key == kIconKey) {
            iconLine = i;
        }
    }
    if (groupLine < 0)
        return -1;

    const ExecParts current = splitExec(currentExec);
    const QByteArray newExec = Platform::AutostartEntry::execLine(targetPath, arguments).toUtf8();
    if (execLine >= 0 && current.argumentsText == splitExec(newExec).argumentsText)
        return 0;

    // A file with "\r\n" line ends keeps them on the lines written.
    const auto lineEnd = [&lines](int line) {
        return lines.at(line).endsWith('\r') ? QByteArray("\r") : QByteArray();
    };
    const QByteArray exec = kExecKey + '=' + newExec;
    // The link shows the icon of the file it pointed to; without one it keeps its own.
    const QByteArray icon = current.program.isEmpty() ? QByteArray()
                                                      : kIconKey + '=' + escapedValue(current.program);
    // Lines are replaced before any is inserted, so that no position moves.
    QByteArrayList inserted;
    if (execLine >= 0)
        lines[execLine] = exec + lineEnd(execLine);
    else
        inserted.append(exec + lineEnd(groupLine));
    if (!icon.isEmpty() && iconLine >= 0)
        lines[iconLine] = icon + lineEnd(iconLine);
    else if (!icon.isEmpty())
        inserted.append(icon + lineEnd(groupLine));
    for (int i = 0; i < inserted.size(); ++i)
        lines.insert(groupLine + 1 + i, inserted.at(i));

    // Renamed over the name itself: a link put there meanwhile is replaced,
    // never written through.
    return Platform::replaceFile(linkPath, lines.join('\n')) == Platform::FileReplacement::Replaced ? 0 : -1;
}

} // namespace

bool Install::redirectShortcut()
{
    Logging::ObjectNDC ndc(m_logContext);
    if (!m_pGame)
        return false;
    // Names from the game list: one plain file name each, never a path.
    QStringList names;
    for (const QString &name : m_pGame->getShortcuts()) {
        if (Platform::isPlainPathSegment(name))
            names.append(name);
    }
    QStringList desktops;
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty())
        desktops.append(QString(desktop).replace(QLatin1Char('\\'), QLatin1Char('/')));

    QString shortcut = firstExisting(desktops, names);
    if (shortcut.isEmpty()) {
        QStringList subfolders;
        for (const QString &folder : qAsConst(desktops)) {
            int depth = 0;
            collectSubfolders(folder, depth, subfolders);
        }
        shortcut = firstExisting(subfolders, names);
    }
    if (shortcut.isEmpty())
        return false;

    const QStringList arguments{QStringLiteral("-start"),
                                QStringLiteral("velmorinelive://play/") + m_pGame->getIdentifier(),
                                QStringLiteral("-autostart")};
    if (rewriteShellLink(shortcut, QCoreApplication::applicationFilePath(), arguments) < 0) {
        LOG_WARN("Could not point the shortcut \"%1\" at the client: not a regular file or not writable", shortcut);
        return false;
    }
    return true;
}
