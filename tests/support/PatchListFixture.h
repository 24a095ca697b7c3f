#pragma once

#include <QByteArray>
#include <QString>

#include <string>

class Game;

namespace TestSupport {

// Gives the game a patch list address whose list holds no patch, served
// without a server: the patch check of the installed game answers "no patch"
// soon after it starts, CheckingForPatch then Installed.
void giveEmptyPatchList(Game &game);

// A patch list of one incremental patch to `version`, its zip at `url`.
QByteArray patchList(const std::string &version, const QString &url);

} // namespace TestSupport
