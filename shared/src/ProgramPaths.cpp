#include "ProgramPaths.h"

#include "WString.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program's own path; the program cannot go on without it.
std::wstring modulePath()
{
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || std::size_t(length) >= path.size()) {
        std::fputs("The program's own path cannot be read\n", stderr);
        std::abort();
    }
    path.resize(std::size_t(length));
    return WString(path);
}

} // namespace

std::int64_t fileSize(const std::wstring &path)
{
    struct stat status;
    if (::stat(Utf8String(path).c_str(), &status) != 0)
        return -1;
    return std::int64_t(status.st_size);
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
