/*
 * Sets the application names that a default QSettings takes its storage place from, then has
 * RegistryLocation installed for the settings.
 */
#include "platform/ProgramIdentity.h"

#include "platform/RegistryLocation.h"

#include <QCoreApplication>

namespace Platform {

void ProgramIdentity::apply()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velmorworks"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("velmorworks.com"));
    QCoreApplication::setApplicationName(QStringLiteral("VelmorineLive"));
    RegistryLocation::installForSettings();
}

} // namespace Platform
