// ThreadSanitizer cover for QSemaphore, linked into the executables of a
// scripts/tsan/run build (see qmutex_tsan.cpp for the reason).
//
// A QSemaphore's hand-over happens inside libQt5Core, which is not built for
// the sanitizer, so whatever one thread writes before release() and another
// reads after acquire() shows up as a race. Calls from our code reach the
// wrappers below. The semaphore of a blocking queued call lies inside
// libQt5Core, out of their reach: qslotobject_tsan.cpp covers that call.

#include <QSemaphore>
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

template<typename F> static F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

void QSemaphore::acquire(int n)
{
    static auto f = real<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7acquireEi");
    f(this, n);
    __tsan_acquire(this);
}
bool QSemaphore::tryAcquire(int n)
{
    static auto f = real<bool (*)(QSemaphore *, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = f(this, n);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}
bool QSemaphore::tryAcquire(int n, int timeout)
{
    static auto f = real<bool (*)(QSemaphore *, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = f(this, n, timeout);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}
void QSemaphore::release(int n)
{
    static auto f = real<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    f(this, n);
}
