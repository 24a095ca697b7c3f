#include "ProgramPaths.h"

#include "WString.h"
#include "platform/ExecutablePath.h"
#include "platform/FileAccess.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The program's own path; the program cannot go on without it.
std::wstring modulePath()
{
    const std::string path = Platform::executablePath();
    if (path.empty()) {
        std::fputs("The program's own path cannot be read\n", stderr);
        std::abort();
    }
    return WString(path);
}

} // namespace

std::int64_t fileSize(const std::wstring &path)
{
    return std::int64_t(Platform::fileSize(Utf8String(path)));
}

std::string fileNameOf(const std::string &path)
{
    const std::size_t separator = path.rfind('\\');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// A "\" is an ordinary character in a file name here, so the program's path
// is cut at its last "/" alone.
std::wstring moduleDirectory()
{
    const std::wstring path = modulePath();
    const std::size_t separator = path.rfind(L'/');
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

std::wstring moduleFileName()
{
    const std::wstring path = modulePath();
    const std::size_t separator = path.rfind(L'/');
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}
