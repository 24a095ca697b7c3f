#pragma once

#include <QProcessEnvironment>
#include <QString>

class QProcess;

namespace TestSupport {

// Starts twm, the X reference window manager, on the display the environment
// names, with its configuration in `folder`: windows where they ask to be,
// without frames; iconified ones unmapped, without icons. False when it did
// not start; the caller waits for it to take the screen.
bool startWindowManager(QProcess &twm, const QString &folder, QProcessEnvironment environment);

} // namespace TestSupport
