// Install: pointing the game's desktop shortcut at the client.
#include "install/Install.h"

#include "catalogue/Game.h"
#include "platform/AutostartEntry.h"
#include "platform/PathSegment.h"
#include "utils/Logging.h"
#include "utils/NDC.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

const QString kDesktopGroup = QStringLiteral("[Desktop Entry]");
const QString kExecKey = QStringLiteral("Exec=");
const QString kIconKey = QStringLiteral("Icon=");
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

// The Exec value split into its program (escapes of the desktop entry format
// undone) and the raw text of its arguments.
struct ExecParts
{
    QString program;
    QString argumentsText;
};

ExecParts splitExec(const QString &value)
{
    // Value escapes first (\s, \\ ...), then the quoting of the command line.
    QString line;
    for (int i = 0; i < value.size(); ++i) {
        if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar next = value.at(++i);
            line += next == QLatin1Char('s') ? QChar(' ')
                    : next == QLatin1Char('t') ? QChar('\t')
                    : next == QLatin1Char('n') ? QChar('\n')
                    : next == QLatin1Char('r') ? QChar('\r')
                    : next;
        } else {
            line += value.at(i);
        }
    }
    ExecParts parts;
    int i = 0;
    if (line.startsWith(QLatin1Char('"'))) {
        for (i = 1; i < line.size() && line.at(i) != QLatin1Char('"'); ++i) {
            if (line.at(i) == QLatin1Char('\\') && i + 1 < line.size())
                ++i;
            parts.program += line.at(i);
        }
        ++i;
    } else {
        while (i < line.size() && !line.at(i).isSpace())
            parts.program += line.at(i++);
    }
    parts.program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    parts.argumentsText = line.mid(i);
    return parts;
}

// The desktop entry's Exec and Icon rewritten in place; a negative result on
// failure, 0 when written or already pointing with these arguments.
int rewriteShellLink(const QString &linkPath, const QString &targetPath, const QStringList &arguments)
{
    QFile file(linkPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    file.close();

    int groupLine = -1;
    int execLine = -1;
    int iconLine = -1;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            if (groupLine >= 0)
                break;
            if (line == kDesktopGroup)
                groupLine = i;
        } else if (groupLine >= 0 && line.startsWith(kExecKey)) {
            execLine = i;
        } else if (groupLine >= 0 && line.startsWith(kIconKey)) {
            iconLine = i;
        }
    }
    if (groupLine < 0)
        return -1;

    const ExecParts current = execLine >= 0 ? splitExec(lines.at(execLine).trimmed().mid(kExecKey.size()))
                                            : ExecParts();
    const QString newExec = Platform::AutostartEntry::execLine(targetPath, arguments);
    const ExecParts wanted = splitExec(newExec);
    if (execLine >= 0 && current.argumentsText == wanted.argumentsText)
        return 0;

    const QString exec = kExecKey + newExec;
    // The link shows the icon of the file it pointed to.
    const QString icon = kIconKey
                         + QString(current.program)
                               .replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
                               .replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    if (execLine >= 0)
        lines[execLine] = exec;
    else
        lines.insert(++groupLine, exec);
    if (iconLine >= 0)
        lines[iconLine] = icon;
    else
        lines.insert(groupLine + 1, icon);

    QSaveFile out(linkPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text))
        return -1;
    out.write(lines.join(QLatin1Char('\n')).toUtf8());
    return out.commit() ? 0 : -1;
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
    return rewriteShellLink(shortcut, QCoreApplication::applicationFilePath(), arguments) >= 0;
}
