#pragma once

#include <QString>

namespace Platform {

// Files and folders of this user alone: modes for the owner only and no ACL
// entries, whatever a default ACL of the folder they lie in would give them.
class PrivateEntries final
{
public:
    // Makes a new, empty file 0600 without ACL entries: never through a
    // symbolic link, never over anything that bears the name. False with
    // errno; a file made before the failure is removed.
    static bool createFile(const QString &path);
    // Makes the folder (0700) when nothing bears the name, then leaves it to
    // its owner alone (0700, no ACL entries). False with errno when a link or
    // anything but a folder stands there (ELOOP, ENOTDIR) or the folder
    // belongs to another user than `owner` (EPERM).
    static bool ensureFolder(const QString &path, unsigned int owner);
    // Takes the ACL entries off the open file or folder and leaves its owner
    // alone with `mode`; false with errno.
    static bool keepPrivate(int fd, unsigned int mode);
};

} // namespace Platform
