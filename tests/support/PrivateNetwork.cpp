#include "PrivateNetwork.h"

#include <QProcess>

#include <unistd.h>

namespace TestSupport {

bool PrivateNetwork::available()
{
    return ::geteuid() == 0;
}

void PrivateNetwork::start(QProcess &process, const QString &program, const QStringList &arguments)
{
    // The program and its arguments reach the shell as positional parameters,
    // never as part of the script.
    process.start(QStringLiteral("unshare"),
                  QStringList{QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("ip link set lo up && exec \"$0\" \"$@\""), program}
                      + arguments);
}

} // namespace TestSupport
