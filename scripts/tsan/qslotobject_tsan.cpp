// ThreadSanitizer cover for calls of functors and member functions through
// Qt, linked into the executables of a scripts/tsan/run build (see
// qmutex_tsan.cpp for the reason).
//
// A connection or a queued call holds its slot object under a reference
// count, and a blocking queued call (Qt::BlockingQueuedConnection, as the
// loopback HTTP fixture makes) waits on a QSemaphore: both inside libQt5Core,
// invisible to the sanitizer. So a slot object called on one thread and
// freed on another (a receiver destroyed while a direct connection runs on
// the sender's thread) or the caller's and callee's data around a blocking
// call show up as races. The slot objects our code hands to Qt are wrapped
// here: each call is ordered after the object's making, its destruction
// after every call, and a blocking call's caller sees what the callee did.
// Calls are not ordered with each other: two calls of one connection that
// nothing else orders (a direct connection emitted from two threads) race as
// their slot's accesses do.

#include <QObject>
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

template<typename F> static F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

namespace {

class SyncedSlot : public QtPrivate::QSlotObjectBase
{
public:
    // `returned`, when given, is released after each call: an address that
    // outlives this object for the caller to acquire.
    SyncedSlot(QtPrivate::QSlotObjectBase *slot, void *returned = nullptr)
        : QSlotObjectBase(&impl), m_slot(slot), m_returned(returned)
    {
        __tsan_release(this);
    }

private:
    // `this` is released once, by the constructor: every use acquires it.
    // What a call did is released to m_called, which only the destruction
    // acquires, so that a call is never ordered after another by this cover.
    static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *ret)
    {
        auto *synced = static_cast<SyncedSlot *>(self);
        __tsan_acquire(synced);
        switch (which) {
        case Destroy:
            __tsan_acquire(&synced->m_called);
            synced->m_slot->destroyIfLastRef();
            delete synced;
            return;
        case Call:
            synced->m_slot->call(receiver, args);
            break;
        case Compare:
            *ret = synced->m_slot->compare(args);
            break;
        }
        if (synced->m_returned)
            __tsan_release(synced->m_returned);
        __tsan_release(&synced->m_called);
    }

    QtPrivate::QSlotObjectBase *m_slot;
    void *m_returned;
    // Only its address is used.
    char m_called = 0;
};

} // namespace

QMetaObject::Connection QObject::connectImpl(const QObject *sender, void **signal, const QObject *receiver,
                                             void **slot, QtPrivate::QSlotObjectBase *slotObject,
                                             Qt::ConnectionType type, const int *types,
                                             const QMetaObject *senderMetaObject)
{
    static auto f = real<QMetaObject::Connection (*)(const QObject *, void **, const QObject *, void **,
                                                     QtPrivate::QSlotObjectBase *, Qt::ConnectionType,
                                                     const int *, const QMetaObject *)>(
        "_ZN7QObject11connectImplEPKS_PPvS1_S3_PN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPKiPK11QMetaObject");
    return f(sender, signal, receiver, slot, slotObject ? new SyncedSlot(slotObject) : nullptr, type, types,
             senderMetaObject);
}

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot,
                                   Qt::ConnectionType type, void *ret)
{
    static auto f = real<bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    int returned = 0;
    const bool invoked = f(object, new SyncedSlot(slot, &returned), type, ret);
    __tsan_acquire(&returned);
    return invoked;
}
