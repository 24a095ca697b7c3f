#include "PatchListFixture.h"

#include "catalogue/Game.h"
#include "core/StringMultimap.h"

#include <QVariantMap>

namespace TestSupport {

void giveEmptyPatchList(Game &game)
{
    // An empty data address: the access manager answers it with an empty body,
    // which is a list without patches.
    const QVariantMap installation{{QStringLiteral("patchinfourl"), QStringLiteral("data:,")}};
    game.readFromVariantMap(game.getIdentifier(), {{QStringLiteral("installation"), installation}});
}

QByteArray patchList(const std::string &version, const QString &url)
{
    StringMultimap node;
    node.add("incremental", "1");
    node.add("pre", "0");
    node.add("version", version);
    StringMultimap source;
    source.add("location", url.toStdString());
    source.add("filename", "patch.zip");
    source.add("size", "100");
    node.addChild("Source", source);
    StringMultimap list;
    list.addChild("Patch", node);
    std::string text;
    list.encode(text);
    return QByteArray::fromStdString(text);
}

} // namespace TestSupport
