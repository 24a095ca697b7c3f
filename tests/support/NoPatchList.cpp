#include "NoPatchList.h"

#include "catalogue/Game.h"

#include <QVariantMap>

namespace TestSupport {

void giveEmptyPatchList(Game &game)
{
    // An empty data address: the access manager answers it with an empty body,
    // which is a list without patches.
    const QVariantMap installation{{QStringLiteral("patchinfourl"), QStringLiteral("data:,")}};
    game.readFromVariantMap(game.getIdentifier(), {{QStringLiteral("installation"), installation}});
}

} // namespace TestSupport
