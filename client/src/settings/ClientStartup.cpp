#include "settings/ClientStartup.h"

#include "platform/HeapThresholds.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>

#include <gcrypt.h>

namespace {

// Qt's network thread reads a download's body into a new block of up to the
// download's read buffer size (2 MiB, DownloadHttp), which the main thread
// frees once it has copied the bytes out. The C library's defaults map such a
// block anew and give the thread's heap top back to the system whenever a few
// freed blocks lie there, so every block's pages fault in again: about 66,000
// page faults per GiB in a fresh process, 0.6 s of CPU. Blocks up to twice
// that size come from the heap, and a heap keeps up to eight blocks' worth of
// free memory at its top, enough for the blocks a transfer holds at once.
constexpr std::size_t kHeapBlockBytes = std::size_t(4) << 20;
constexpr std::size_t kKeptHeapTopBytes = std::size_t(16) << 20;

} // namespace

QString ClientStartup::applicationVersion()
{
    return QStringLiteral("2.0.5");
}

void ClientStartup::applyIdentity()
{
    Platform::ProgramIdentity::apply();
    QCoreApplication::setApplicationVersion(applicationVersion());
}

bool ClientStartup::initCrypto()
{
    if (!gcry_check_version("1.5.0"))
        return false;
    // No thread callbacks: libgcrypt 1.6 and later is thread-safe by itself.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
}

void ClientStartup::keepTransferBuffersInHeap()
{
    Platform::setHeapThresholds(kHeapBlockBytes, kKeptHeapTopBytes);
}
