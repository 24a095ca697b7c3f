#pragma once

class Game;

namespace TestSupport {

// Gives the game a patch list address whose list holds no patch, served
// without a server: the patch check of the installed game answers "no patch"
// soon after it starts, CheckingForPatch then Installed.
void giveEmptyPatchList(Game &game);

} // namespace TestSupport
