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
// Renames the complete replacement over `name` in one step.
bool replaceFile(int folder, const QByteArray &temporaryName, const QByteArray &name);
// Removes a replacement that is not to be used.
void discardReplacement(int folder, const QByteArray &temporaryName);
// The longest file name the open folder's file system takes.
int longestFileName(int folder);
// The length of the name createReplacement gives a replacement of `name`.
int replacementNameLength(const QByteArray &name);
// Whether the name is one createReplacement gives a replacement of `name`.
bool isReplacementOf(const QByteArray &candidate, const QByteArray &name);

} // namespace Platform
