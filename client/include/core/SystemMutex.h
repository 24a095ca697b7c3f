#pragma once

#include "platform/NamedMutex.h"

#include <QObject>
#include <QString>

// A named mutex shared between processes: opened or created by name, waited
// for and released, with the outcome of the last operation kept as an error
// code whose name can be looked up through the meta-object.
class SystemMutex final
{
    Q_GADGET

public:
    enum AccessMode {
        Open = 0,  // an existing mutex only
        Create = 1 // create it, or open it when it exists
    };
    Q_ENUM(AccessMode)

    enum SystemMutexError {
        NoError = 0,
        KeyError = 1,         // empty name, or the name belongs to something else
        AlreadyExists = 2,    // a handle was obtained, but the mutex existed before
        NotFound = 3,
        OutOfResources = 4,
        PermissionDenied = 5,
        Abandoned = 6,        // owned now; the previous owner ended without releasing
        Timeout = 7,
        UnknownError = 8
    };
    Q_ENUM(SystemMutexError)

    SystemMutex(const QString &name, AccessMode mode);
    virtual ~SystemMutex();
    Q_DISABLE_COPY_MOVE(SystemMutex)

    void setKey(const QString &name, AccessMode mode);

    // timeout in milliseconds, negative for no limit
    bool tryLock(int timeout);
    bool tryLock();
    bool lock();
    void unlock();

    SystemMutexError error() const;
    void closeHandle();

private:
    QString m_name;
    AccessMode m_mode = Open;
    SystemMutexError m_error = NoError;
    Platform::NamedMutex m_handle;
};
