#pragma once

#include <QByteArray>
#include <QString>

namespace Platform {

// Opens the folder `relative` ("/" separating, empty for the root itself)
// below the folder `root` for removals in it: no step below `root` is
// followed through a symbolic link, so nothing done through the descriptor
// lands outside the root. The root itself is the caller's and may be a link.
// Answers a descriptor (close-on-exec) the caller closes, or -1 with errno:
// ELOOP or ENOTDIR when a link or something else stands where a folder must,
// ENOENT when a step is missing, EINVAL for a ".." step.
int openFolderBelow(const QString &root, const QString &relative);
// Whether openFolderBelow would open the folder; errno tells why not.
bool isFolderBelow(const QString &root, const QString &relative);

// Whether anything, a link included, bears the name in the open folder.
bool existsIn(int folder, const QByteArray &name);
// Renames within the open folder; a link is renamed, never what it names.
// Nothing that bears `to` is replaced (EEXIST). False with errno when the
// system refuses.
bool renameIn(int folder, const QByteArray &from, const QByteArray &to);
// Removes the file, link (never what it names) or empty folder that bears
// the name in the open folder. False with errno when the system refuses.
bool removeIn(int folder, const QByteArray &name);
// The same for a folder and all it holds, each step below it opened without
// following a link: a link inside is removed, never what it names. Nothing
// bearing the name counts as removed. False with errno when something
// could not be removed (what could, is gone).
bool removeTreeIn(int folder, const QByteArray &name);

} // namespace Platform
