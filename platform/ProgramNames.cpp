/*
 * Joins each program's fixed base name with the shared suffix, giving a bare file name to which
 * the caller adds any folder.
 */
#include "platform/ProgramNames.h"

namespace Platform {

QString ProgramNames::executable(const char *baseName)
{
    return QLatin1String(baseName) + QLatin1String(kExecutableSuffix);
}

QString ProgramNames::client()
{
    return executable("vlx_client");
}

QString ProgramNames::launcher()
{
    return executable("VelmorineLive");
}

QString ProgramNames::hydrafetch()
{
    return executable("Hydrafetch");
}

QString ProgramNames::serverCheck()
{
    return executable("servercheck");
}

QString ProgramNames::updateSetup()
{
    return executable("UpdateSetup");
}

} // namespace Platform
