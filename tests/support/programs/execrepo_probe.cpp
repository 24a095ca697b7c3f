// Registers peripheral programs the way the client does at start-up, for the
// registrations that end the process.
//   execrepo_probe WORKDIR NAME...   registers each NAME (raw bytes) with the
//                                    checksum "probe" and size 1, printing
//                                    "registered NAME" after each
// Every log record goes to standard error.
#include "process/ExecRepositoryQt.h"
#include "settings/ClientStartup.h"
#include "settings/Settings.h"
#include "utils/Logging.h"

#include <QCoreApplication>

#include <log4cxx/logmanager.h>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2 || !ClientStartup::initCrypto())
        return 2;
    ClientStartup::applyIdentity();
    Logging::ensureConfigured();
    Logging::setGlobalThreshold(log4cxx::Level::getAll());
    Settings::instance()->setWorkingDir(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        ExecRepositoryQt::instance()->addExec(argv[i], "probe", 1);
        std::printf("registered %s\n", argv[i]);
        std::fflush(stdout);
    }
    return 0;
}
