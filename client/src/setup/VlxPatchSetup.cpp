/*
 * Launches a setup program as a detached process: prepare() gathers its arguments and install
 * path, and start() then passes the arguments on.
 */
#include "setup/VlxPatchSetup.h"

#include "settings/Settings.h"

#include <QFile>

VlxPatchSetup::VlxPatchSetup(const QString &strSetupFile)
{
    m_strExeWithPath = strSetupFile;
}

void VlxPatchSetup::prepare()
{
    Setup::prepare();
    m_setupParameters << QStringLiteral("/SILENT")
                      << QStringLiteral("/LANG=") + Settings::instance()->getLocale();
    setInstallPath(Settings::instance()->getWorkingDir());
}

bool VlxPatchSetup::start()
{
    if (!checkSetupFile())
        return false;
    // An inf file left at this path has to go before the launch; if it cannot be removed, start()
    // fails with the state unchanged.
    if (!getInfPath().isEmpty() && QFile::exists(getInfPath()) && !QFile::remove(getInfPath())) {
        emit error(tr("inf_file_could_not_be_removed"));
        return false;
    }
    setState(STARTING);
    // Started from an argument list, the program's path needs no quotation marks.
    return QProcess::startDetached(m_strExeWithPath, m_setupParameters);
}
