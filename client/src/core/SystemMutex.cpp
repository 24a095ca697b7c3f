/*
 * Wraps a named platform mutex and turns its outcomes into one error code. setKey, also run by the
 * constructor, opens or creates the handle; tryLock and lock then wait on it and unlock releases
 * it. The steps share m_handle and m_error, and error() reports the latest stored outcome.
 */
#include "core/SystemMutex.h"

namespace {

SystemMutex::SystemMutexError errorFromStatus(Platform::NamedMutex::Status status)
{
    using Status = Platform::NamedMutex::Status;
    // A malformed name and a name that belongs to something else both become KeyError.
    switch (status) {
    case Status::Ok:
        return SystemMutex::NoError;
    case Status::Existed:
        return SystemMutex::AlreadyExists;
    case Status::InvalidName:
    case Status::NotAMutex:
        return SystemMutex::KeyError;
    case Status::NotFound:
        return SystemMutex::NotFound;
    case Status::OutOfResources:
        return SystemMutex::OutOfResources;
    case Status::PermissionDenied:
        return SystemMutex::PermissionDenied;
    case Status::Failed:
        break;
    }
    return SystemMutex::UnknownError;
}

} // namespace

SystemMutex::SystemMutex(const QString &name, AccessMode mode)
{
    setKey(name, mode);
}

SystemMutex::~SystemMutex()
{
    closeHandle();
}

void SystemMutex::setKey(const QString &name, AccessMode mode)
{
    // An empty name leaves the mutex that is open as it is.
    if (name.isEmpty()) {
        m_error = KeyError;
        return;
    }
    // Keeps the open handle, and m_error with it. After a failed attempt the handle is not valid,
    // so the same name and mode are tried again.
    if (m_handle.isValid() && name == m_name && mode == m_mode)
        return;

    m_name = name;
    m_mode = mode;
    closeHandle();

    // Starts as Failed, so a mode that matches neither case ends as UnknownError.
    auto status = Platform::NamedMutex::Status::Failed;
    switch (mode) {
    case Open:
        m_handle = Platform::NamedMutex::open(name, &status);
        break;
    case Create:
        m_handle = Platform::NamedMutex::create(name, &status);
        break;
    }
    m_error = errorFromStatus(status);
}

bool SystemMutex::tryLock(int timeout)
{
    // m_error is left alone, so the reason setKey failed can still be read.
    if (!m_handle.isValid())
        return false;

    auto failure = Platform::NamedMutex::Status::Failed;
    switch (m_handle.wait(timeout, &failure)) {
    case Platform::NamedMutex::WaitResult::Acquired:
        m_error = NoError;
        return true;
    case Platform::NamedMutex::WaitResult::Abandoned:
        // The caller does own the mutex here and must unlock it, although error() is not NoError.
        // Judge success by the return value.
        m_error = Abandoned;
        return true;
    case Platform::NamedMutex::WaitResult::TimedOut:
        m_error = Timeout;
        return false;
    case Platform::NamedMutex::WaitResult::Failed:
        break;
    }
    m_error = failure == Platform::NamedMutex::Status::PermissionDenied ? PermissionDenied
                                                                         : UnknownError;
    return false;
}

bool SystemMutex::tryLock()
{
    return tryLock(0);
}

bool SystemMutex::lock()
{
    return tryLock(-1);
}

void SystemMutex::unlock()
{
    m_handle.release();
}

SystemMutex::SystemMutexError SystemMutex::error() const
{
    return m_error;
}

void SystemMutex::closeHandle()
{
    m_handle.close();
}
