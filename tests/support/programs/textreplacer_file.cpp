// Rewrites the file named by the first argument with a TextReplacer that
// knows "instdir". A second argument caps the size of files this process may
// write, so that writing fails part-way.
#include "core/TextReplacer.h"
#include "platform/ProgramIdentity.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <sys/resource.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Platform::ProgramIdentity::apply();
    const QStringList arguments = app.arguments();
    if (arguments.size() > 2) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = arguments.at(2).toULongLong();
        const rlimit fileSize{limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
    }
    TextReplacer replacer;
    replacer.addConst(QStringLiteral("instdir"), QStringLiteral("/opt/games/Velmorine"));
    replacer.replaceInFile(arguments.value(1));
    return 0;
}
