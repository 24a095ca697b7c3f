/*
 * Builds a StringMultimap with one "Patch" child per entry, each holding its own "Source" record,
 * and returns its encoded text.
 */
#include "PatchListFixture.h"

#include "core/StringMultimap.h"

#include <string>

namespace TestSupport {

QByteArray patchListText(const QList<PatchListEntry> &entries)
{
    StringMultimap list;
    for (const PatchListEntry &entry : entries) {
        StringMultimap node;
        node.add("incremental", "1");
        // An entry {"2"} gets version 2 and the default pre 0, while {"2", ""} gets no pre key.
        if (!entry.pre.isEmpty())
            node.add("pre", entry.pre.toStdString());
        if (!entry.version.isEmpty())
            node.add("version", entry.version.toStdString());
        StringMultimap source;
        source.add("location", entry.url.toStdString());
        source.add("filename", "patch.zip");
        source.add("size", "100");
        node.addChild("Source", source);
        list.addChild("Patch", node);
    }
    std::string text;
    list.encode(text);
    return QByteArray::fromStdString(text);
}

} // namespace TestSupport
