#pragma once

class QFile;
class QString;

namespace Platform {

// Creates the file at `path` for writing, or empties the one that is there,
// and opens `file` on it (unbuffered; closing `file` closes the descriptor).
// As the Windows always-create disposition does, it refuses to replace a
// read-only file, that is one without any write bit, even for root; it never
// follows a symbolic link in the last component. A `readOnly` file gets no
// write bits, a new one when created, an existing one once opened.
bool createFile(QFile &file, const QString &path, bool readOnly);

} // namespace Platform
