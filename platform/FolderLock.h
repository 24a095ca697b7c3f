#pragma once

namespace Platform {

// An exclusive lock on a folder, held from a successful acquire() until the
// object goes or the process ends (however it ends: the system drops the
// lock with the last descriptor). It creates nothing in the folder, so a run
// that cannot have the lock has touched no file.
class FolderLock final
{
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    // Waits up to `waitMs` for the holder of the lock to let go. False when
    // the folder cannot be opened or the wait ran out.
    bool acquire(const char *folder, int waitMs);

private:
    int m_fd = -1;
};

} // namespace Platform
