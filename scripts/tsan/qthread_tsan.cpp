// ThreadSanitizer cover for the end of a QThread, linked into the executables
// of a scripts/tsan/run build (see qmutex_tsan.cpp for the reason).
//
// Qt starts its threads detached and QThread::wait() waits on a condition
// inside libQt5Core, so the sanitizer never sees a thread's end ordered
// before the return of wait(): whatever the owner touches after waiting (the
// thread object's members as it is destroyed) shows up as a race with the
// thread's last writes. The end of the thread's event loop (QThread::exec(),
// called by QThread::run() or by a run() of ours) and the end of
// QThread::run() (reached through a thread class's virtual table) are
// released to the return of wait().

#include <QThread>
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

template<typename F> static F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

void QThread::run()
{
    static auto f = real<void (*)(QThread *)>("_ZN7QThread3runEv");
    f(this);
    __tsan_release(this);
}
int QThread::exec()
{
    static auto f = real<int (*)(QThread *)>("_ZN7QThread4execEv");
    const int code = f(this);
    __tsan_release(this);
    return code;
}
bool QThread::wait(QDeadlineTimer deadline)
{
    static auto f = real<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = f(this, deadline);
    if (ended)
        __tsan_acquire(this);
    return ended;
}
bool QThread::wait(unsigned long time)
{
    static auto f = real<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = f(this, time);
    if (ended)
        __tsan_acquire(this);
    return ended;
}
