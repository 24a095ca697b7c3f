/*
 * Runs a program and reduces the way it ended to one 32-bit code. runProcess starts it by its
 * name, while runCheckedProgram opens the file first, lets the checks refuse it and starts it
 * through that open file. Both share the conversions of arguments, wait time and exit code.
 */
#include "RunProcess.h"

#include "WString.h"
#include "platform/FileAccess.h"
#include "platform/ProgramFile.h"
#include "platform/ProgramRun.h"

#include <QString>

#include <cerrno>

namespace {

// The program's name, then its arguments, as the system takes them.
std::vector<std::string> argumentVector(const std::wstring &program, const std::vector<std::wstring> &arguments)
{
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(Utf8String(program));
    for (const std::wstring &argument : arguments)
        argv.push_back(Utf8String(argument));
    return argv;
}

long long waitOf(std::uint32_t waitMilliseconds)
{
    return waitMilliseconds == kWaitForever ? -1 : (long long)waitMilliseconds;
}

std::uint32_t exitCodeOf(const Platform::ProgramEnd &end)
{
    switch (end.kind) {
    case Platform::ProgramEnd::Kind::NotStarted:
        return kProcessNotStarted;
    case Platform::ProgramEnd::Kind::StillRunning:
        return kProcessStillActive;
    case Platform::ProgramEnd::Kind::Signalled:
        // Follows the shell's convention: an end by signal 9 gives 137, the same as a program that
        // itself exits with 137.
        return 128u + std::uint32_t(end.number);
    case Platform::ProgramEnd::Kind::Exited:
        break;
    }
    return std::uint32_t(end.number);
}

} // namespace

std::uint32_t runProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         std::uint32_t waitMilliseconds)
{
    return exitCodeOf(Platform::runProgram(argumentVector(program, arguments), waitOf(waitMilliseconds)));
}

// The reason is written on every path, so refusal must not be null; it is empty once the program
// has started.
std::uint32_t runCheckedProgram(const std::wstring &program, const std::vector<std::wstring> &arguments,
                                std::uint32_t waitMilliseconds, std::wstring *refusal)
{
    const QString path = QString::fromStdWString(program);
    Platform::ProgramRefusal refused;
    const int file = Platform::openProgramFile(path, &refused);
    if (file < 0) {
        *refusal = refused.reason.toStdWString();
        return kProcessNotStarted;
    }
    const Platform::ProgramFileStart start(file, path);
    QString reason = start.refusal();
    Platform::ProgramEnd end;
    if (reason.isEmpty()) {
        end = Platform::runProgramFile(start, argumentVector(program, arguments), waitOf(waitMilliseconds));
        // errno is read at once, before closing the descriptor can overwrite it.
        if (end.kind == Platform::ProgramEnd::Kind::NotStarted)
            reason = QStringLiteral("it could not be started: %1").arg(qt_error_string(errno));
    }
    // start was built on this descriptor, so it stays open until the run call has returned.
    Platform::closeDescriptor(file);
    *refusal = reason.toStdWString();
    return exitCodeOf(end);
}
