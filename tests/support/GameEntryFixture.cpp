/*
 * Builds game list entries as nested StringMultimaps for tests. entry() sets the shared keys,
 * mostly to filler values, and nests the given record as a "Source" within a "Source"; the public
 * builders differ in the record they pass and the keys they add afterwards. withSource() takes a
 * finished entry instead and makes a changed copy.
 */
#include "GameEntryFixture.h"

namespace TestSupport {

namespace {

StringMultimap entry(const std::string &name, const std::string &installLogSize, const std::string &integrationLevel,
                     const StringMultimap &source, const std::string &uninstaller = "u")
{
    StringMultimap game;
    game.add("loc_name", name);
    game.add("int_loc_name", "x");
    game.add("install_logsize", installLogSize);
    game.add("installed_size", "1");
    game.add("integration_level", integrationLevel);
    game.add("uninstaller", uninstaller);
    game.add("reg_version", "v");
    game.add("executable", "e");
    // withSource() builds this same two-level shape, so the two must change together.
    StringMultimap outer;
    outer.addChild("Source", source);
    game.addChild("Source", outer);
    return game;
}

} // namespace

StringMultimap minimalGameEntry(const std::string &name, const std::string &installLogSize)
{
    StringMultimap source;
    source.add("size", "1");
    source.add("type", "5");
    return entry(name, installLogSize, "1", source);
}

StringMultimap installedGameEntry(const std::string &name, const std::string &uninstaller,
                                  const std::string &gameKey)
{
    StringMultimap source;
    source.add("size", "1");
    source.add("type", "5");
    StringMultimap game = entry(name, "1", "1", source, uninstaller);
    game.add("id", name);
    game.add("reg_bases", gameKey);
    game.add("reg_instdir_keys", "Path");
    return game;
}

// The record is used as given: size and type are not filled in here.
StringMultimap gameEntryWithSource(const std::string &name, const std::string &integrationLevel,
                                   const StringMultimap &source)
{
    return entry(name, "1", integrationLevel, source);
}

// Inside, the name entry means the parameter, not the helper above. Values of a repeated key are
// all kept. Each outer "Source" child is dropped whole, so an entry with two of them comes out
// with one.
StringMultimap withSource(const StringMultimap &entry, const StringMultimap &source)
{
    StringMultimap rebuilt;
    for (const auto &[key, values] : entry.elements())
        for (const std::string &value : values)
            rebuilt.add(key, value);
    for (const auto &[key, children] : entry.children())
        if (key != "Source")
            for (const StringMultimap &child : children)
                rebuilt.addChild(key, child);
    StringMultimap outer;
    outer.addChild("Source", source);
    rebuilt.addChild("Source", outer);
    return rebuilt;
}

} // namespace TestSupport
