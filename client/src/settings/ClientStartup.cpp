#include "settings/ClientStartup.h"

#include "platform/ProgramIdentity.h"

#include <QCoreApplication>

#include <gcrypt.h>

QString ClientStartup::applicationVersion()
{
    return QStringLiteral("2.0.5");
}

void ClientStartup::applyIdentity()
{
    Platform::ProgramIdentity::apply();
    QCoreApplication::setApplicationVersion(applicationVersion());
}

bool ClientStartup::initCrypto()
{
    if (!gcry_check_version("1.5.0"))
        return false;
    // No thread callbacks: libgcrypt 1.6 and later is thread-safe by itself.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
}
