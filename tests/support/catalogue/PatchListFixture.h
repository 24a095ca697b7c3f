#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <string>

class Game;

namespace TestSupport {

// Gives the game a patch list address whose list holds no patch, served
// without a server: the patch check of the installed game answers "no patch"
// soon after it starts, CheckingForPatch then Installed.
void giveEmptyPatchList(Game &game);

// One "Patch" node of a patch list; an empty version or pre leaves that key out.
struct PatchListEntry
{
    QString version;
    QString pre = QStringLiteral("0");
    QString url = QStringLiteral("http://127.0.0.1:1/none.zip");
    QString size = QStringLiteral("100");
};

// The text of a patch list as the patch server sends it.
QByteArray patchListText(const QList<PatchListEntry> &entries);

// A patch list of one incremental patch to `version`, its zip at `url`.
QByteArray patchList(const std::string &version, const QString &url);

} // namespace TestSupport
