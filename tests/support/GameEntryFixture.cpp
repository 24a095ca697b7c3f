#include "GameEntryFixture.h"

namespace TestSupport {

namespace {

StringMultimap entry(const std::string &name, const std::string &installLogSize, const std::string &integrationLevel,
                     const StringMultimap &source)
{
    StringMultimap game;
    game.add("loc_name", name);
    game.add("int_loc_name", "x");
    game.add("install_logsize", installLogSize);
    game.add("installed_size", "1");
    game.add("integration_level", integrationLevel);
    game.add("uninstaller", "u");
    game.add("reg_version", "v");
    game.add("executable", "e");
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

StringMultimap gameEntryWithSource(const std::string &name, const std::string &integrationLevel,
                                   const StringMultimap &source)
{
    return entry(name, "1", integrationLevel, source);
}

} // namespace TestSupport
