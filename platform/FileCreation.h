#pragma once

#include <QtGlobal>

class QByteArray;

namespace Platform {

// A new file in the open `folder` beside the file `name` that is to replace
// it whole: once complete, replaceFile renames it over `name`, so that a
// failure on the way leaves that file as it was. As the Windows always-create
// disposition does, it refuses to replace a read-only file, that is one
// without any write bit, even for root, and anything but a regular file (a
// symbolic link is never followed). The new file takes an existing file's
// mode, without write bits when `readOnly`; otherwise a `readOnly` file gets
// no write bits. Answers the new file's descriptor (close-on-exec), or -1
// with errno; `temporaryName` receives its name, "<name>.<8 hex digits>.part".
int createReplacement(int folder, const QByteArray &name, bool readOnly, QByteArray *temporaryName);
// Writes all bytes to the descriptor; false when the system refuses.
bool writeAll(int fd, const char *data, qint64 length);
// Starts writing the given bytes of a file out to its disk, without waiting
// for them, so that a later sync finds less to write; a hint, whose failure
// changes nothing.
void startWriteback(int fd, qint64 offset, qint64 length);
// Closes a descriptor of these operations.
bool closeFile(int fd);
// How replaceFile put a replacement in place.
enum class Replaced {
    // The two names were exchanged: the old file lies under the
    // replacement's name until it is removed or put back.
    KeepingOld,
    // Nothing bore the name; the replacement took it.
    New,
    // A file system that cannot exchange names: a plain rename, the old
    // file gone.
    ForGood,
    // Refused, with errno; nothing changed.
    Refused,
};
// Puts the complete replacement in place of `name` in one step; a folder at
// `name` is never replaced (EISDIR). Should the folder, once exchanged, not
// go back, it stays under `temporaryName` and the replacement under `name`:
// Refused with the errno of that failure instead.
Replaced replaceFile(int folder, const QByteArray &temporaryName, const QByteArray &name);
// Undoes what replaceFile did (`how`): the old file back under `name`, or
// the new one removed where there was none; the replacement is removed
// then. False when it cannot be undone (ForGood) or the system refuses; an
// old file that cannot be put back stays under `temporaryName`, and nothing
// is removed.
bool undoReplacement(int folder, const QByteArray &temporaryName, const QByteArray &name, Replaced how);
// Removes a replacement that is not to be used.
void discardReplacement(int folder, const QByteArray &temporaryName);
// The longest file name the open folder's file system takes.
int longestFileName(int folder);
// The length of the name createReplacement gives a replacement of `name`.
int replacementNameLength(const QByteArray &name);
// Whether the name is one createReplacement gives a replacement of `name`.
bool isReplacementOf(const QByteArray &candidate, const QByteArray &name);

} // namespace Platform
