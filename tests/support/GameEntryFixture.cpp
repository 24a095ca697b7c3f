#include "GameEntryFixture.h"

namespace TestSupport {

StringMultimap minimalGameEntry(const std::string &name, const std::string &installLogSize)
{
    StringMultimap game;
    game.add("loc_name", name);
    game.add("int_loc_name", "x");
    game.add("install_logsize", installLogSize);
    game.add("installed_size", "1");
    game.add("integration_level", "1");
    game.add("uninstaller", "u");
    game.add("reg_version", "v");
    game.add("executable", "e");
    StringMultimap inner;
    inner.add("size", "1");
    inner.add("type", "5");
    StringMultimap outer;
    outer.addChild("Source", inner);
    game.addChild("Source", outer);
    return game;
}

} // namespace TestSupport
