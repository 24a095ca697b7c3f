#pragma once

#include "platform/ProgramRefusal.h"

#include <QString>

namespace Platform {

// Opens the program file at `path` for a run (see ProgramFileProcess): a
// symbolic link in its place is not followed, only a regular file is taken,
// and only one that no other user can change, whether through the file
// (FolderWriters::fileWriters: it is this user's own or the superuser's, and
// neither its mode nor its ACL lets anyone else write in it) or through the
// folder it lies in and the folders and links on the way there
// (FolderWriters::otherWriters). Answers a read-only descriptor
// (close-on-exec) the caller closes, or -1 with `refusal` saying why (for a
// log line) and what another user may change, when that is why.
int openProgramFile(const QString &path, ProgramRefusal *refusal);

// Gives the regular file at `path` its owner's execute bit, through a
// descriptor opened without following a symbolic link in its place (a link
// is left as it is, and so is the file it leads to). False when the file
// could not be opened or changed.
bool addOwnerExecute(const QString &path);

} // namespace Platform
