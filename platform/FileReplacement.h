#pragma once

class QByteArray;
class QString;

namespace Platform {

enum class FileReplacement { Replaced, NotCreated, NotWritten };

// Writes the content to a new file beside `path` and renames it over `path`
// once it is complete and on disk: a reader never sees a part, and a failure
// leaves what was there. The rename replaces whatever has the name, a FIFO or
// a symbolic link itself, never what a link points to; a folder there, or a
// regular file without any write bit (as opening it for writing would, even
// for root), gives NotCreated.
FileReplacement replaceFile(const QString &path, const QByteArray &content);
// How far a replacement goes before it counts: to the disk, or to the
// system, which every reader sees at once and keeps through a kill of the
// writer, but a system crash may lose (the file before, or none, then).
enum class FileSync { ToDisk, ToSystem };

// The same through a temporary of a fixed name, for an owner that removes a
// leftover of it at its next start after a kill; one still there is made
// anew.
FileReplacement replaceFileThrough(const QString &path, const QString &temporaryPath, const QByteArray &content,
                                   FileSync sync = FileSync::ToDisk);
// The same for a file of the caller's own in its working folder, whose name
// is no one else's: whatever bears the name or the temporary's is replaced
// (a file without write bits, a link itself, never what it names) or first
// removed with all it holds (a folder, nothing inside it followed through a
// link). The new file has the default mode.
FileReplacement replaceOwnFileThrough(const QString &path, const QString &temporaryPath, const QByteArray &content,
                                      FileSync sync);

} // namespace Platform
