#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace TestSupport {

// One "Patch" node of a patch list; an empty version or pre leaves that key out.
struct PatchListEntry
{
    QString version;
    QString pre = QStringLiteral("0");
    QString url = QStringLiteral("http://127.0.0.1:1/none.zip");
};

// The text of a patch list as the patch server sends it.
QByteArray patchListText(const QList<PatchListEntry> &entries);

} // namespace TestSupport
