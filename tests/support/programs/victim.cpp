// A process that only sleeps, to be found and ended by name. Tests run copies
// of it under names of their own. Optional first argument: seconds to sleep.
#include <QString>
#include <QThread>

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 0;
    QThread::sleep(seconds > 0 ? seconds : 120);
    return 0;
}
