/*
 * Picks the checker for a product code and hands it the requirement map, which the base class
 * stores.
 */
#include "InstallChecker.h"

#include "MyException.h"
#include "VLXInstallChecker.h"

// Inside the initializer's parentheses the name means the parameter, so the by-value copy is moved
// into the member.
InstallChecker::InstallChecker(RequirementMap requirements)
    : requirements(std::move(requirements))
{
}

InstallChecker::~InstallChecker() = default;

std::unique_ptr<InstallChecker> createInstallChecker(const std::string &productCode,
                                                     const RequirementMap &requirements)
{
    if (productCode != "VLX")
        VLX_THROW(SeriousError, "");
    return std::make_unique<VLXInstallChecker>(requirements);
}

RequirementMap withRequirement(const RequirementMap &requirements, const std::string &name,
                               const std::wstring &value)
{
    RequirementMap extended = requirements;
    extended.emplace(name, value);
    return extended;
}
