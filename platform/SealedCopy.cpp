#include "platform/SealedCopy.h"

#include "platform/FileAccess.h"
#include "platform/FileCreation.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Older headers lack the flag that keeps a copy executable; a system that
// does not know it refuses it and makes executable copies anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace Platform {

namespace {

int createCopy(const char *name)
{
    const int copy = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (copy >= 0 || errno != EINVAL)
        return copy;
    return ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

} // namespace

int sealedCopy(int source, const char *name)
{
    const int copy = createCopy(name);
    if (copy < 0)
        return -1;
    constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    int readOnly = -1;
    const auto append = [copy](const char *data, std::size_t length) { return writeAll(copy, data, qint64(length)); };
    if (readBlocks(source, append) && ::fcntl(copy, F_ADD_SEALS, kSeals) == 0) {
        // Handed out read-only: the copy's own descriptor was opened for writing.
        const std::string self = "/proc/self/fd/" + std::to_string(copy);
        readOnly = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    }
    const int error = errno;
    ::close(copy);
    errno = error;
    return readOnly;
}

} // namespace Platform
