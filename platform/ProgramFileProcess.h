#pragma once

#include "platform/ProgramRefusal.h"

#include <QByteArray>
#include <QProcess>

#include <vector>

namespace Platform {

class ProgramFileStart;

// A QProcess that runs a checked program file (see openProgramFile) as
// ProgramFileStart starts it: a compiled program from the open file, not
// from what a name leads to; a script from its path while that still leads
// to the file checked. The program may outlive this process (a game, a
// setup, an uninstaller), but the copy between fork and exec of a start
// through startProgramFile ends with the thread that forked it and never
// waits without end for its go-ahead (see ForkGuard).
class ProgramFileProcess final : public QProcess
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgramFileProcess)

public:
    explicit ProgramFileProcess(QObject *parent = nullptr);

    // Starts the program held by the open file `program`, opened by `path`,
    // with the arguments, `path` as its first argument. The caller keeps and
    // closes `program`. A start refused (ProgramFileStart::refusal) starts
    // nothing: false, with `refusal` saying why. A program the system
    // refuses to run fails to start as a QProcess start by name does.
    bool startProgramFile(int program, const QString &path, const QStringList &arguments, QString *refusal,
                          OpenMode mode = ReadWrite);
    // Opens the program file at `path` (openProgramFile) and starts what it
    // holds. A file refused starts nothing: false, with `refusal` saying why.
    bool startCheckedProgram(const QString &path, const QStringList &arguments, ProgramRefusal *refusal,
                             OpenMode mode = ReadWrite);

protected:
    void setupChildProcess() override;

private:
    // The start under way, for the child.
    const ProgramFileStart *m_start = nullptr;
    // Made before the fork: the child may not allocate.
    std::vector<QByteArray> m_texts;
    std::vector<char *> m_argv;
    std::vector<char *> m_environment;
};

} // namespace Platform
