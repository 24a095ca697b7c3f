#pragma once

#include "platform/ChangeablePlace.h"

#include <QString>

namespace Platform {

// Who besides this user may write in a folder: its owner when that is
// another user, everyone when others may write, the group's members when the
// group may write, and the users and groups its access ACL lets write (within
// the ACL's mask). So do those its default ACL lets write in the files made
// in it (within that ACL's mask), since a file made there takes those
// entries whatever mode its maker asks for. A group counts only when it has a member besides this user
// (named in the group database's member list, or a user whose primary group
// it is): on systems where every user has a private group of his own and
// umask 002, a group-writable folder is no one else's to write. The
// superuser, who may write anywhere anyway, counts as no one, and so does an
// owner that this process's user namespace does not map (who it is cannot
// be told; in a namespace of the user's own, as scripts/run makes, the
// system's folders show so). He needs no grant, though: a user or group
// that the namespace does not map and that an ACL entry or the group bits
// let write counts, such a group whatever its members (who cannot be told).
// Whoever may write in a folder above it (every folder a name on the way to
// it is looked up in, as named and as its links lead, up to the root) may
// move it or put another in its place, and counts too; a sticky folder above
// it of the superuser or this user lets no one else move what is not theirs,
// and does not count. The owner of a symbolic link on the way, when that is
// another user, may point it elsewhere at any time and counts as well.
class FolderWriters final
{
public:
    // Empty when no other user may write in the folder (a link to a folder
    // is followed); otherwise why not, for a log line, and, when `place` is
    // given, the folder or link another user may change (the folder itself,
    // a folder above it, a link on the way).
    static QString otherWriters(const QString &folder, ChangeablePlace *place = nullptr);
    // Empty when no other user may write in the open file by its owner, its
    // mode and its access ACL (the folders it lies in are otherWriters');
    // otherwise why not, for a log line.
    static QString fileWriters(int file);
};

} // namespace Platform
