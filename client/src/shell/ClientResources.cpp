#include "shell/ClientResources.h"

#include <QtGlobal>

#include <mutex>

// The registration functions that rcc generates live in the global namespace.
static void registerMainWindowResources()
{
    Q_INIT_RESOURCE(mainwindow);
}

static void registerOfflinePageResources()
{
    Q_INIT_RESOURCE(offlinePage);
}

namespace ClientResources {

void registerAll()
{
    static std::once_flag once;
    std::call_once(once, [] {
        registerMainWindowResources();
        registerOfflinePageResources();
    });
}

} // namespace ClientResources
