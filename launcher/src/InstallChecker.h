#pragma once

#include <map>
#include <memory>
#include <string>

// Requirement names and the values they ask for.
using RequirementMap = std::map<std::string, std::wstring>;

// Answers whether a product is installed in at least the required state.
class InstallChecker
{
public:
    explicit InstallChecker(RequirementMap requirements);
    virtual ~InstallChecker();
    InstallChecker(const InstallChecker &) = delete;
    InstallChecker &operator=(const InstallChecker &) = delete;

    virtual bool isInstalled() const = 0;

    RequirementMap requirements;
};

// A checker for the product code ("VLX" only, in that case); throws
// SeriousError for any other.
std::unique_ptr<InstallChecker> createInstallChecker(const std::string &productCode,
                                                     const RequirementMap &requirements);

// A copy of the map with the pair added; a name it holds keeps its value.
RequirementMap withRequirement(const RequirementMap &requirements, const std::string &name,
                               const std::wstring &value);
