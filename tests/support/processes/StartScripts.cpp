/*
 * Writes small shell scripts that look for a file beside them, and works out what they should
 * report. write() creates the script and its beside.txt; once the script has run, a test compares
 * readMark() with markOf().
 */
#include "support/processes/StartScripts.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

const QByteArray kBeside = "found beside\n";

// How each idiom reads "beside.txt" in the script's folder.
QByteArray readCommand(const QString &idiom)
{
    // Works only when the script is started with its own folder as the working folder.
    if (idiom == QLatin1String("working folder"))
        return "cat beside.txt";
    if (idiom == QLatin1String("dirname"))
        return "cd \"$(dirname \"$0\")\" && cat beside.txt";
    // The shell cuts the shortest ending that begins with a slash: "/games/a/start.sh" becomes
    // "/games/a". This needs a slash in "$0".
    if (idiom == QLatin1String("suffix removed"))
        return "cat \"${0%/*}/beside.txt\"";
    // Taken for every other idiom. readlink -f follows links, so a script started through a link
    // still finds the file beside the real one.
    return "cat \"$(dirname \"$(readlink -f \"$0\")\")/beside.txt\"";
}

} // namespace

void StartScripts::addIdiomRows(bool startedInItsFolder)
{
    QTest::addColumn<QString>("idiom");
    if (startedInItsFolder)
        QTest::newRow("working folder") << "working folder";
    QTest::newRow("cd \"$(dirname \"$0\")\"") << "dirname";
    QTest::newRow("\"${0%/*}/file\"") << "suffix removed";
    QTest::newRow("readlink -f \"$0\"") << "readlink";
}

// One redirection covers both commands and is opened before they run, so a cd in the idiom cannot
// move a relative mark. The name is printed even when the file was not found.
bool StartScripts::write(const QString &path, const QString &idiom, const QString &mark)
{
    // The mark's path in single quotes: the test's own, without one.
    const QByteArray script = "#!/bin/sh\n{ " + readCommand(idiom) + "; printf '%s\\n' \"$0\"; } > '"
                              + QFile::encodeName(mark) + "'\n";
    QFile file(path);
    QFile beside(QFileInfo(path).absolutePath() + QStringLiteral("/beside.txt"));
    // A short write counts as failure. Both files are flushed and closed on return, so the script
    // must not be run earlier.
    return file.open(QIODevice::WriteOnly) && file.write(script) == script.size()
           && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
           && beside.open(QIODevice::WriteOnly) && beside.write(kBeside) == kBeside.size();
}

QByteArray StartScripts::markOf(const QString &path)
{
    // Follows the script's order, file text and then "$0", so `path` must be spelled exactly as
    // the script was started.
    return kBeside + QFile::encodeName(path) + '\n';
}

QByteArray StartScripts::readMark(const QString &mark)
{
    QFile file(mark);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
