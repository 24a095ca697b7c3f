#pragma once

#include <QString>

namespace Platform {

// The per-user folder for lock files and local sockets: $XDG_RUNTIME_DIR, else
// vlx-runtime-<uid> in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), never a fixed name in /tmp that another user could take first.
// Whatever lives there decides which programs of this user see each other, so
// the folder must belong to this user and be closed to others.
class RuntimeFolder final
{
public:
    enum class Status {
        Ready,   // exists, is a folder of this user, mode without group/other bits
        Missing, // does not exist (yet)
        Refused, // exists but is not a private folder of this user
        Failed   // could not be looked at or created
    };

    static QString path();

    // Checks the folder without creating anything.
    static Status check();
    // Creates the folder with mode 0700 when it is missing, then checks it.
    static Status ensure();
    // Why the folder is not ready, for a log line; empty when it is.
    static QString problem();

    // The same two steps on a given folder; followLinks is false for a folder
    // in a shared place such as /tmp, where another user could plant a link.
    static Status check(const QString &folder, bool followLinks);
    static Status ensure(const QString &folder, bool followLinks);
    // Why that folder is not ready; empty when it is.
    static QString problem(const QString &folder, bool followLinks);

    // The user's own cache folder ($XDG_CACHE_HOME, else ~/.cache), where
    // nobody else can take a name first; created (0700) when missing. Empty
    // when no home folder is known.
    static QString userCacheFolder();
};

} // namespace Platform
