// ThreadSanitizer helper for local checks; not part of any build.
//
// The system's Qt is not built with ThreadSanitizer, so the hand-over of a
// contended QMutex (the slow paths inside libQt5Core) is invisible to it and
// every datum guarded by a QMutex shows up as a race. Linked into a
// sanitised test, this file wraps those slow paths with acquire/release
// annotations; data touched outside the lock is still reported.
//
//   cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
//     -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DVLX_BUILD_BENCHMARKS=OFF \
//     "-DCMAKE_CXX_STANDARD_LIBRARIES=$PWD/build-tsan/qmutex_tsan.o -ldl"
//   clang++ -std=c++17 -fPIC -fsanitize=thread -g -O1 -c scripts/tsan/qmutex_tsan.cpp \
//     $(pkg-config --cflags Qt5Core) -o build-tsan/qmutex_tsan.o
//   cmake --build build-tsan --target tst_translator
//   tests/support/isolated $PWD/build-tsan/tests/bin/tst_translator
//
// Reports whose frames are all inside Qt (QtTest's watchdog thread tearing
// down its QWaitCondition) come from the same blind spot.

#include <QMutex>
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
