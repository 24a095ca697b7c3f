/*
 * Reads the /proc/self/exe link into a string.
 */
#include "platform/ExecutablePath.h"

#include <unistd.h>

namespace Platform {

std::string executablePath()
{
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts silently, so a completely filled buffer counts as failure.
    if (length <= 0 || std::size_t(length) >= path.size())
        return std::string();
    path.resize(std::size_t(length));
    return path;
}

} // namespace Platform
