/*
 * Names the ways to bring the window back and takes one of them by its name, so a test can loop
 * over the list and feed each entry to restoreBy().
 */
#include "support/shell/RestoreRoads.h"

#include "shell/VelmorineLive.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace TestSupport {

QStringList restoreRoads()
{
    return {QStringLiteral("tray click"), QStringLiteral("tray restore"), QStringLiteral("window:popup")};
}

bool restoreBy(VelmorineLive &window, const QString &road)
{
    if (road == QLatin1String("tray click")) {
        // Calls the slot by its name, so a renamed slot or a changed parameter still compiles and
        // shows up only as false.
        return QMetaObject::invokeMethod(&window, "trayActivated",
                                         Q_ARG(QSystemTrayIcon::ActivationReason, QSystemTrayIcon::Trigger));
    }
    if (road == QLatin1String("tray restore")) {
        const auto *icon = window.findChild<QSystemTrayIcon *>();
        if (!icon || !icon->contextMenu())
            return false;
        // The entries without separators: pause/resume, restore, minimize, quit.
        QList<QAction *> entries;
        for (QAction *action : icon->contextMenu()->actions()) {
            if (!action->isSeparator())
                entries << action;
        }
        if (entries.size() < 2)
            return false;
        // Restore is picked by position, so reordering the menu's entries would trigger another
        // action here.
        entries.at(1)->trigger();
        return true;
    }
    // For this command the window's false counts as success, hence the negation.
    if (road == QLatin1String("window:popup"))
        return !window.handleInstanceCommand(road);
    return false;
}

} // namespace TestSupport
