#pragma once

#include <QString>

#include <string>

// The client's installation folder: the machine-wide "InstallDir" as
// recorded (even empty), else the running launcher's own folder.
std::wstring installFolder();

// Empty when no other user may write in the installation folder or in what
// is made in it; otherwise why not ("the installation folder <folder> is no
// folder or other users may write in it: <reason>"): they could swap any
// program the launcher starts from it, so nothing is started from it.
QString installFolderRefusal(const QString &folder);
