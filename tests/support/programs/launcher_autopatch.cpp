// Runs the launcher's update dialog as the launcher's start-up does, from a
// copy of this program in a folder of the test's choosing (whose Base.txt
// picks the update server). Writes on standard output one line
// "progress <state> <fraction>" per report of the self-update, then "patching
// started" or "patching not started".
#include "AutoPatcherDialog.h"
#include "platform/ProgramIdentity.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    Platform::ProgramIdentity::apply();
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(launcher);
    AutoPatcherDialog dialog(nullptr, Qt::FramelessWindowHint);
    QObject::connect(&dialog.autoPatch(), &AutoPatch::progress, [](const QString &state, float fraction) {
        std::printf("progress %s %s\n", qPrintable(state), QByteArray::number(fraction).constData());
        std::fflush(stdout);
    });
    dialog.exec();
    std::printf(dialog.autoPatch().patchingStarted() ? "patching started\n" : "patching not started\n");
    return 0;
}
