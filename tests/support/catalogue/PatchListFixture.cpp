/*
 * Builds patch list texts for tests and can point a game at a list with no patch in it.
 * patchList() fills one entry and hands it to patchListText(), which turns entries into a string
 * multimap and encodes that.
 */
#include "support/catalogue/PatchListFixture.h"

#include "catalogue/Game.h"
#include "records/StringMultimap.h"

#include <QVariantMap>

namespace TestSupport {

void giveEmptyPatchList(Game &game)
{
    // An empty data address: the access manager answers it with an empty body,
    // which is a list without patches.
    const QVariantMap installation{{QStringLiteral("patchinfourl"), QStringLiteral("data:,")}};
    // The record goes in under the game's own identifier and holds just the installation part with
    // the patch address.
    game.readFromVariantMap(game.getIdentifier(), {{QStringLiteral("installation"), installation}});
}

QByteArray patchListText(const QList<PatchListEntry> &entries)
{
    StringMultimap list;
    for (const PatchListEntry &entry : entries) {
        StringMultimap node;
        node.add("incremental", "1");
        if (!entry.pre.isEmpty())
            node.add("pre", entry.pre.toStdString());
        if (!entry.version.isEmpty())
            node.add("version", entry.version.toStdString());
        StringMultimap source;
        source.add("location", entry.url.toStdString());
        source.add("filename", "patch.zip");
        source.add("size", entry.size.toStdString());
        node.addChild("Source", source);
        list.addChild("Patch", node);
    }
    std::string text;
    list.encode(text);
    return QByteArray::fromStdString(text);
}

QByteArray patchList(const std::string &version, const QString &url)
{
    // Only version and address are set, so "pre" stays "0" and the size stays "100", whatever the
    // address delivers.
    PatchListEntry entry;
    entry.version = QString::fromStdString(version);
    entry.url = url;
    return patchListText({entry});
}

} // namespace TestSupport
