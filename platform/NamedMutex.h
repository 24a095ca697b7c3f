#pragma once

#include <QList>
#include <QString>

namespace Platform {

// One handle to a named mutex shared by the processes of this user.
//
// Each name is a lock file in the runtime folder. Every handle holds a shared
// lock on the file's "holder" byte, so the mutex exists exactly as long as some
// process keeps a handle open; ownership is an exclusive lock on the "owner"
// byte. The locks are open-file-description locks: they belong to the handle,
// vanish when its process ends however it ends, and are never passed to child
// processes: the descriptor is close-on-exec, and a forked copy closes it
// before anything else (ForkGuard).
class NamedMutex final
{
public:
    enum class Status {
        Ok,               // opened or created
        Existed,          // created, but another handle had it already
        InvalidName,      // empty name
        NotFound,         // open only, and nobody holds the name
        NotAMutex,        // something other than a lock file has that name
        OutOfResources,   // out of descriptors, locks, memory or space
        PermissionDenied, // access refused, or the runtime folder is not private
        Failed            // anything else
    };

    enum class WaitResult {
        Acquired,  // owned now
        Abandoned, // owned now; the previous owner ended without releasing
        TimedOut,
        Failed
    };

    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(NamedMutex &&other) noexcept;
    NamedMutex &operator=(NamedMutex &&other) noexcept;
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    // Opens the mutex when some handle holds it; never creates anything.
    static NamedMutex open(const QString &name, Status *status);
    // Opens the mutex, creating it when nobody holds it (Status::Existed tells
    // the two apart). The new handle does not own the mutex.
    static NamedMutex create(const QString &name, Status *status);

    bool isValid() const { return m_fd >= 0; }

    // Waits up to timeoutMs (negative: without limit) for ownership. A handle
    // that owns the mutex already gets it again; each success needs a release.
    // On Failed, *failure (when given) says why.
    WaitResult wait(int timeoutMs, Status *failure = nullptr);
    // Gives up one level of ownership; false when this handle does not own it.
    bool release();
    // Closes the handle (which also ends any ownership).
    void close();

    // The processes other than this one with a descriptor of the name's lock
    // file open, as far as /proc lets this user see; for telling who holds a
    // name nobody answers for.
    static QList<quint32> otherHolders(const QString &name);

    // The lock file of a name: one file name in the runtime folder, whatever
    // the name holds ("/", "..", any character).
    static QString lockFilePath(const QString &name);
    static QString encodedName(const QString &name);

private:
    explicit NamedMutex(int fd) : m_fd(fd) {}
    static NamedMutex acquire(const QString &name, bool create, Status *status);

    int m_fd = -1;
    int m_ownership = 0;
};

} // namespace Platform
