/*
 * Writes, finds and removes a desktop entry that starts a program at logon. write builds the text,
 * and execLine supplies its Exec value in a fixed order: quote the arguments that need it, double
 * the percent signs, then escape the whole line as a value. A reader undoes the value escapes
 * before the quoting, so swapping the steps would change the arguments.
 */
#include "platform/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

namespace Platform {

namespace {

// An argument in double quotes, with the characters that the desktop entry
// format reserves inside quotes escaped.
QString quoted(const QString &argument)
{
    QString text = QStringLiteral("\"");
    for (const QChar ch : argument) {
        if (ch == QLatin1Char('"') || ch == QLatin1Char('`') || ch == QLatin1Char('$')
            || ch == QLatin1Char('\\'))
            text += QLatin1Char('\\');
        text += ch;
    }
    return text + QLatin1Char('"');
}

// The + demands at least one character, so an empty argument is not plain and is written as ""
// instead of vanishing.
bool isPlainWord(const QString &argument)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./=+,:-]+$"));
    return plain.match(argument).hasMatch();
}

// The string escapes of a desktop entry value, applied after the quoting.
QString escapedValue(const QString &value)
{
    QString text;
    for (const QChar ch : value) {
        if (ch == QLatin1Char('\\'))
            text += QStringLiteral("\\\\");
        else if (ch == QLatin1Char('\n'))
            text += QStringLiteral("\\n");
        else if (ch == QLatin1Char('\t'))
            text += QStringLiteral("\\t");
        else if (ch == QLatin1Char('\r'))
            text += QStringLiteral("\\r");
        else
            text += ch;
    }
    return text;
}

} // namespace

AutostartEntry::AutostartEntry(const QString &name) : m_name(name) {}

QString AutostartEntry::filePath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/") + m_name + QStringLiteral(".desktop");
}

bool AutostartEntry::exists() const
{
    return QFile::exists(filePath());
}

QString AutostartEntry::execLine(const QString &programPath, const QStringList &arguments)
{
    QString line = quoted(programPath);
    for (const QString &argument : arguments)
        line += QLatin1Char(' ') + (isPlainWord(argument) ? argument : quoted(argument));
    // A literal percent sign would otherwise start a field code.
    line.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // A reserved character passes through both layers: the argument a$b is quoted as "a\$b" and
    // leaves here as "a\\$b".
    return escapedValue(line);
}

bool AutostartEntry::write(const QString &programPath, const QStringList &arguments)
{
    const QString path = filePath();
    // The text goes to a temporary file that commit renames over the entry, so a failed write
    // keeps the old entry and shows in commit's result.
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly))
        return false;
    // The two-argument arg fills both places in one pass, so a %2 inside the name stays text.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Exec=%2\n"
                                        "Terminal=false\n")
                             .arg(escapedValue(m_name), execLine(programPath, arguments));
    file.write(text.toUtf8());
    return file.commit();
}

// An entry that is already absent counts as removed.
bool AutostartEntry::remove()
{
    return !exists() || QFile::remove(filePath());
}

} // namespace Platform
