#include "RunProcess.h"

#include "WString.h"
#include "platform/ProgramRun.h"

std::uint32_t runProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         std::uint32_t waitMilliseconds)
{
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(Utf8String(program));
    for (const std::wstring &argument : arguments)
        argv.push_back(Utf8String(argument));

    const Platform::ProgramEnd end =
        Platform::runProgram(argv, waitMilliseconds == kWaitForever ? -1 : (long long)waitMilliseconds);
    switch (end.kind) {
    case Platform::ProgramEnd::Kind::NotStarted:
        return kProcessNotStarted;
    case Platform::ProgramEnd::Kind::StillRunning:
        return kProcessStillActive;
    case Platform::ProgramEnd::Kind::Signalled:
        return 128u + std::uint32_t(end.number);
    case Platform::ProgramEnd::Kind::Exited:
        break;
    }
    return std::uint32_t(end.number);
}
