#include "platform/ForkGuard.h"

#include "platform/InheritedDescriptors.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace Platform {

namespace {

// Held across every fork (taken in the prepare handler), so a lock descriptor
// is either registered or not open yet when the copy is made. Neither the lock
// nor the list is ever destroyed: a mutex held by a static object (the
// settings' instance mutex) is closed while the process ends, after the
// statics made later than it are gone.
std::mutex &registryMutex()
{
    static auto *mutex = new std::mutex;
    return *mutex;
}

std::vector<int> &lockDescriptors()
{
    static auto *descriptors = new std::vector<int>;
    return *descriptors;
}

// Made once, before the first fork: the copy may not allocate.
const InheritedDescriptors &inheritedDescriptors()
{
    static const auto *inherited = new InheritedDescriptors;
    return *inherited;
}

// The process that armed the calling thread's next fork; 0 when not armed.
thread_local pid_t armedParent = 0;
// In a copy: the process that armed its fork; 0 when not armed.
pid_t copyParent = 0;

void beforeFork()
{
    registryMutex().lock();
}

void inParent()
{
    armedParent = 0;
    registryMutex().unlock();
}

// In a copy: the thread that forked it sends `signal` when it ends (0:
// nothing), and a copy whose `parent` (0: none) is gone already ends now. Set
// before the check: a parent that dies after the check still sends the
// signal, one that died before sends none.
void endWithParent(pid_t parent, int signal)
{
    ::prctl(PR_SET_PDEATHSIG, signal);
    if (parent != 0 && ::getppid() != parent)
        ::_exit(127);
}

// Runs in the copy before anything else of it: only async-signal-safe calls.
void inChild()
{
    std::vector<int> &descriptors = lockDescriptors();
    for (int fd : descriptors)
        ::close(fd);
    // Nothing is freed: clear() keeps the storage.
    descriptors.clear();
    // Also a program started past the platform's own starts (the desktop's
    // opener of a link, a detached start) gets only the standard three.
    inheritedDescriptors().limitToStandardThree();

    const pid_t parent = armedParent;
    armedParent = 0;
    copyParent = parent;
    if (parent != 0) {
        endWithParent(parent, SIGKILL);
        ::alarm(ForkGuard::GoAheadLimitSeconds);
    }
    registryMutex().unlock();
}

void installHandlers()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        inheritedDescriptors();
        ::pthread_atfork(beforeFork, inParent, inChild);
    });
}

} // namespace

int ForkGuard::openLockFile(const QByteArray &path, int flags, unsigned int mode)
{
    installHandlers();
    const std::lock_guard<std::mutex> guard(registryMutex());
    const int fd = ::open(path.constData(), flags, mode);
    if (fd >= 0)
        lockDescriptors().push_back(fd);
    return fd;
}

void ForkGuard::closeLockFile(int fd)
{
    const std::lock_guard<std::mutex> guard(registryMutex());
    std::vector<int> &descriptors = lockDescriptors();
    descriptors.erase(std::remove(descriptors.begin(), descriptors.end(), fd), descriptors.end());
    ::close(fd);
}

void ForkGuard::armNextFork()
{
    installHandlers();
    armedParent = ::getpid();
}

void ForkGuard::disarm()
{
    armedParent = 0;
}

void ForkGuard::goAheadCame(int parentDeathSignal)
{
    endWithParent(copyParent, parentDeathSignal);
    // Kept across the exec otherwise.
    ::alarm(0);
}

} // namespace Platform
