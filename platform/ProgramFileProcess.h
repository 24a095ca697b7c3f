#pragma once

#include "platform/ProgramRefusal.h"

#include <QByteArray>
#include <QProcess>

#include <vector>

namespace Platform {

// A QProcess that runs the program an open file holds (see openProgramFile),
// not what a name leads to: the file checked is the file run, whatever is
// put in its place between the check and the start.
class ProgramFileProcess final : public QProcess
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProgramFileProcess)

public:
    explicit ProgramFileProcess(QObject *parent = nullptr);

    // Starts the program held by the open file `program` with the arguments,
    // `name` (its path, for the program's own use) as its first argument.
    // The caller keeps and closes `program`. A program the system refuses to
    // run fails to start as a QProcess start by name does.
    void startProgramFile(int program, const QString &name, const QStringList &arguments,
                          OpenMode mode = ReadWrite);
    // Opens the program file at `path` (openProgramFile) and starts what it
    // holds. A file refused starts nothing: false, with `refusal` saying why.
    bool startCheckedProgram(const QString &path, const QStringList &arguments, ProgramRefusal *refusal,
                             OpenMode mode = ReadWrite);

protected:
    void setupChildProcess() override;

private:
    int m_program = -1;
    // Made before the fork: the child may not allocate.
    std::vector<QByteArray> m_texts;
    std::vector<char *> m_argv;
    std::vector<char *> m_environment;
};

} // namespace Platform
