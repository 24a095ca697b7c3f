// ThreadSanitizer cover for QMutex, linked into the executables of a
// scripts/tsan/run build.
//
// The system's Qt is not built with ThreadSanitizer, so the hand-over of a
// contended QMutex (the slow paths inside libQt5Core) is invisible to it and
// every datum guarded by a QMutex shows up as a race. This file wraps those
// slow paths, and QWaitCondition's waits that unlock and lock the mutex
// inside the library, with acquire/release annotations; data touched outside
// the lock is still reported.

#include <QMutex>
#include <QWaitCondition>
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

template<typename F> static F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto f = real<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    f(this);
    __tsan_acquire(this);
}
bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto f = real<bool (*)(QBasicMutex *, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = f(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}
void QBasicMutex::unlockInternal() noexcept
{
    static auto f = real<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    f(this);
}
void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto f = real<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    f(this);
    __tsan_acquire(this);
}
void QMutex::unlock() noexcept
{
    static auto f = real<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    f(this);
}

// QWaitCondition::wait unlocks and locks its mutex inside libQt5Core.
bool QWaitCondition::wait(QMutex *mutex, QDeadlineTimer deadline)
{
    static auto f = real<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(mutex);
    const bool woken = f(this, mutex, deadline);
    __tsan_acquire(mutex);
    return woken;
}
bool QWaitCondition::wait(QMutex *mutex, unsigned long time)
{
    static auto f = real<bool (*)(QWaitCondition *, QMutex *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(mutex);
    const bool woken = f(this, mutex, time);
    __tsan_acquire(mutex);
    return woken;
}
