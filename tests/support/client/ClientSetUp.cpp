/*
 * Runs the client's start-up steps for a test, crypto first: when that fails, the identity and
 * settings are left untouched.
 */
#include "support/client/ClientSetUp.h"

#include "settings/ClientStartup.h"
#include "settings/Settings.h"

namespace TestSupport {

bool setUpClient(const QString &workDir, const QString &locale)
{
    if (!ClientStartup::initCrypto())
        return false;
    ClientStartup::applyIdentity();
    Settings::instance()->setWorkingDir(workDir);
    Settings::instance()->setLocale(locale);
    return true;
}

} // namespace TestSupport
