#pragma once

class QFile;
class QString;

namespace Platform {

// Opens `file` on a new file beside `target` (same folder, a name of its own)
// that is to replace the target whole: once complete, replaceFile renames it
// over the target, so that a failure on the way leaves the target as it was.
// As the Windows always-create disposition does, it refuses to replace a
// read-only file, that is one without any write bit, even for root, and
// anything but a regular file (a symbolic link is never followed). The new
// file takes an existing target's mode, without write bits when `readOnly`;
// otherwise a `readOnly` file gets no write bits. The file is unbuffered;
// closing `file` closes the descriptor. `temporaryPath` receives its path.
bool createReplacement(QFile &file, const QString &target, bool readOnly, QString *temporaryPath);
// Renames the complete replacement over the target in one step.
bool replaceFile(const QString &temporaryPath, const QString &target);

} // namespace Platform
