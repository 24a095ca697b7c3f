#include "platform/ProgramFileProcess.h"

#include "platform/DescriptorPath.h"
#include "platform/ForkGuard.h"
#include "platform/ProgramFile.h"
#include "platform/ProgramFileStart.h"

#include <QFile>

#include <unistd.h>

extern char **environ;

namespace Platform {

ProgramFileProcess::ProgramFileProcess(QObject *parent) : QProcess(parent) {}

bool ProgramFileProcess::startProgramFile(int program, const QString &path, const QStringList &arguments,
                                          QString *refusal, OpenMode mode)
{
    const ProgramFileStart programStart(program, path);
    *refusal = programStart.refusal();
    if (!refusal->isEmpty())
        return false;
    m_texts.clear();
    m_texts.push_back(QFile::encodeName(path));
    for (const QString &argument : arguments)
        m_texts.push_back(argument.toLocal8Bit());
    const QStringList environment = processEnvironment().toStringList();
    const std::size_t argumentCount = m_texts.size();
    for (const QString &entry : environment)
        m_texts.push_back(entry.toLocal8Bit());
    m_argv.clear();
    m_environment.clear();
    for (std::size_t at = 0; at < m_texts.size(); ++at)
        (at < argumentCount ? m_argv : m_environment).push_back(m_texts[at].data());
    m_argv.push_back(nullptr);
    m_environment.push_back(nullptr);
    // Should the child's own start fail, Qt's start of the descriptor's name
    // reports why. The child is forked within start, armed here rather than
    // on a state change: an install disconnects its game's process after
    // each run.
    m_start = &programStart;
    ForkGuard::armNextFork();
    start(descriptorPath(program), arguments, mode);
    ForkGuard::disarm();
    m_start = nullptr;
    return true;
}

bool ProgramFileProcess::startCheckedProgram(const QString &path, const QStringList &arguments, ProgramRefusal *refusal,
                                             OpenMode mode)
{
    const int program = openProgramFile(path, refusal);
    if (program < 0)
        return false;
    const bool started = startProgramFile(program, path, arguments, &refusal->reason, mode);
    ::close(program);
    return started;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void ProgramFileProcess::setupChildProcess()
{
    // Started, the program outlives this process.
    ForkGuard::goAheadCame(0);
    if (!m_start)
        return;
    // Without an environment of its own the process passes on this one's.
    char **environment = m_environment.size() > 1 ? m_environment.data() : environ;
    m_start->exec(m_argv.data(), environment);
    // A compiled program fails the same way by the descriptor's name; a
    // script that did not start from its path does not start by that name.
    if (m_start->isScript())
        ::close(m_start->descriptor());
}

} // namespace Platform
