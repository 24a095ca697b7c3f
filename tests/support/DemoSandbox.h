#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// What the whole-system tests share about their sandbox: an installation
// folder put together from the built programs, and the processes of the
// test's own process namespace, of which the test is the reaper.
namespace TestSupport::DemoSandbox {

// Copies a file (its permissions too), making the folders on the way; a
// failed copy fails the running test.
void copyFile(const QString &from, const QString &to);
// Copies every file below `from` to the same place below `to`.
void copyTree(const QString &from, const QString &to);
QByteArray fileContent(const QString &path);

// The processes of this process namespace other than its first and this test.
QList<qint64> otherProcesses();
// "<state> <parent>" of a process, from its stat line.
QPair<char, qint64> stateAndParent(qint64 pid);
// The live (not ended) processes running this executable.
QList<qint64> processesRunning(const QString &executable);
// Orphans end as this test's children: collects the ended ones, but `kept`.
void reapOrphans(qint64 kept = 0);

} // namespace TestSupport::DemoSandbox
