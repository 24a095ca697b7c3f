#pragma once

#include <QByteArray>
#include <QString>

// Start scripts as games, setups and uninstallers ship them: each finds the
// file beside it in a way of its own (an idiom) and writes what it read, then
// its own name ("$0"), to a mark the test reads.
class StartScripts final
{
public:
    // The column "idiom", with a row for each idiom; the working folder only
    // for a program started in its own folder.
    static void addIdiomRows(bool startedInItsFolder);
    // Writes the script at `path` (its owner may run it), finding the file
    // beside it through `idiom` and leaving its mark in `mark`, and that file.
    static bool write(const QString &path, const QString &idiom, const QString &mark);
    // The mark of a script that ran as `path` and found its file.
    static QByteArray markOf(const QString &path);
    // What the mark holds; empty when there is none.
    static QByteArray readMark(const QString &mark);
};
