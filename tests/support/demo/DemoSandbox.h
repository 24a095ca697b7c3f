#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

// What the whole-system tests share about their sandbox: an installation
// folder put together from the built programs, and the processes of the
// test's own process namespace, of which the test is the reaper.
namespace TestSupport::DemoSandbox {

// Copies a file (its permissions too), making the folders on the way; a
// failed copy fails the running test.
void copyFile(const QString &from, const QString &to);
// Copies every file below `from` to the same place below `to`.
void copyTree(const QString &from, const QString &to);
// Writes the file anew; a failed write fails the running test.
void writeFile(const QString &path, const QByteArray &content);
QByteArray fileContent(const QString &path);
// Whether the events hold the expected ones in this order (others may lie between).
bool inOrder(const QStringList &events, const QStringList &expected);

// A line of a program's log file, in the layout "<date> <time> <level>
// [<thread>][<logger>] (<file>:<line>) (<context>) ##]  <message>".
struct LogLine
{
    QString level;
    QString message;
};
// The log file's lines; the further lines of a message that spans several
// are not lines of the layout and are left out.
QList<LogLine> logLines(const QString &path);
// Their messages, without the layout's prefix.
QStringList logMessages(const QString &path);
// The messages of the lines at this level ("DEBUG", "WARN", ...).
QStringList logMessagesAt(const QString &path, const QString &level);
// An installation folder below `folder` with the built programs named (the
// client's downloader and servercheck in their places), the resources, the
// local environment's marker and a debug log threshold, registered as the
// client's installation in GBR_eng with the close action "Quit". Answers the
// folder's resolved path: the client is found by its executable's path,
// which the system gives resolved.
QString prepareInstallation(const QString &folder, const QStringList &programs);

// The processes of this process namespace other than its first and this test.
QList<qint64> otherProcesses();
// "<state> <parent>" of a process, from its stat line.
QPair<char, qint64> stateAndParent(qint64 pid);
// Those of them that live (not the ended ones that wait to be collected).
QList<qint64> liveProcesses();
// The live processes running this executable.
QList<qint64> processesRunning(const QString &executable);
// Those of them not forked by another of them: a copy the program forked
// (to start a child program) runs its file until it execs.
QList<qint64> programsRunning(const QString &executable);
// One line per process: pid, state and command line.
QString describeProcesses(const QList<qint64> &pids);
// The game is uninstalled: its folder and its uninstall key are gone; fails
// the running test otherwise.
void checkGameRemoved(const QString &game, const QString &folder);
// The folder the game's installer recorded under its uninstall key; empty
// when none.
QString installFolder(const QString &game);
// The game as if it had never been installed: its folder and its uninstall
// key go; fails the running test otherwise.
void removeGame(const QString &game);
// Kills the client when it runs, and every other process of the test's
// process namespace, and collects them.
void endAll(QProcess &client);
// The client's default download folder.
QString downloadFolder();
// Orphans end as this test's children: collects the ended ones, but `kept`.
void reapOrphans(qint64 kept = 0);

} // namespace TestSupport::DemoSandbox
