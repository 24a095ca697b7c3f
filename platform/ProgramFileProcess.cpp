#include "platform/ProgramFileProcess.h"

#include "platform/DescriptorPath.h"
#include "platform/ProgramFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

extern char **environ;

namespace Platform {

namespace {

// The child's copy of the program file lies at this number or above: a
// script's shell keeps the numbers below for its own redirections, and a
// script reads itself through the copy's number.
constexpr int kLowestCopy = 10;

} // namespace

ProgramFileProcess::ProgramFileProcess(QObject *parent) : QProcess(parent) {}

void ProgramFileProcess::startProgramFile(int program, const QString &name, const QStringList &arguments,
                                          OpenMode mode)
{
    m_program = ::fcntl(program, F_DUPFD_CLOEXEC, kLowestCopy);
    m_texts.clear();
    m_texts.push_back(QFile::encodeName(name));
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
    // Should the child's own start fail, Qt's start of the same descriptor
    // reports why; a copy that could not be made starts nothing.
    start(descriptorPath(m_program), arguments, mode);
    // The child has its copy once start has forked.
    if (m_program >= 0)
        ::close(m_program);
    m_program = -1;
}

bool ProgramFileProcess::startCheckedProgram(const QString &path, const QStringList &arguments, ProgramRefusal *refusal,
                                             OpenMode mode)
{
    const int program = openProgramFile(path, refusal);
    if (program < 0)
        return false;
    startProgramFile(program, path, arguments, mode);
    ::close(program);
    return true;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void ProgramFileProcess::setupChildProcess()
{
    if (m_program < 0)
        return;
    // Without an environment of its own the process passes on this one's.
    char **environment = m_environment.size() > 1 ? m_environment.data() : environ;
    ::execveat(m_program, "", m_argv.data(), environment, AT_EMPTY_PATH);
    // A script's interpreter reads the script through the descriptor's name,
    // which the system refuses while the descriptor closes on the start.
    if (errno == ENOENT && ::fcntl(m_program, F_SETFD, 0) == 0)
        ::execveat(m_program, "", m_argv.data(), environment, AT_EMPTY_PATH);
}

} // namespace Platform
