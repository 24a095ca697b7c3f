#include "platform/SealedCopy.h"

#include "platform/FileCreation.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// Older headers lack the flag that keeps a copy executable; a system that
// does not know it refuses it and makes executable copies anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace Platform {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

int createCopy(const char *name)
{
    const int copy = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (copy >= 0 || errno != EINVAL)
        return copy;
    return ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

bool copyBytes(int source, int copy)
{
    std::vector<char> block(kBlockBytes);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(source, block.data(), block.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!writeAll(copy, block.data(), got))
            return false;
        at += got;
    }
}

} // namespace

int sealedCopy(int source, const char *name)
{
    const int copy = createCopy(name);
    if (copy < 0)
        return -1;
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    int readOnly = -1;
    if (copyBytes(source, copy) && ::fcntl(copy, F_ADD_SEALS, kSeals) == 0) {
        // Its own descriptor is writable; a program is not started from a
        // file that a writable descriptor holds open.
        const std::string self = "/proc/self/fd/" + std::to_string(copy);
        readOnly = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    }
    const int error = errno;
    ::close(copy);
    errno = error;
    return readOnly;
}

} // namespace Platform
