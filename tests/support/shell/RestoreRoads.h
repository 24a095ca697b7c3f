#pragma once

#include <QStringList>

class VelmorineLive;

namespace TestSupport {

// The roads by which a user brings the client's window back: a click on the
// tray icon ("tray click"), the tray menu's "Restore" ("tray restore") and a
// second start's instance command ("window:popup").
QStringList restoreRoads();

// Brings the window back by that road; false when the road could not be
// taken (an unknown name, a slot that was not reached, a command the window
// took as handled).
bool restoreBy(VelmorineLive &window, const QString &road);

} // namespace TestSupport
