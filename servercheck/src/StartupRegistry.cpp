/*
 * Keeps callbacks in lists keyed by priority and calls them without removing any, so a second run
 * repeats them.
 */
#include "StartupRegistry.h"

#include <map>
#include <vector>

namespace {

// Made by the first registration, whichever static initialiser runs first.
std::map<int, std::vector<StartupFunction>> &startupRegistry()
{
    static std::map<int, std::vector<StartupFunction>> registry;
    return registry;
}

} // namespace

bool registerStartupFunction(int priority, StartupFunction function)
{
    startupRegistry()[priority].push_back(function);
    return true;
}

void runStartupFunctions()
{
    for (const auto &[priority, functions] : startupRegistry()) {
        // A callback must not register another at the priority being run: push_back could
        // invalidate this loop's iterators.
        for (const StartupFunction function : functions)
            function();
    }
}
