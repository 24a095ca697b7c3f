#pragma once

#include <QString>

namespace Platform {

// The file names of the product's programs. Programs here carry no suffix;
// kExecutableSuffix is the one place that would add one.
class ProgramNames final
{
public:
    static constexpr const char kExecutableSuffix[] = "";

    static QString client();      // the main client
    static QString launcher();    // updates the installation and starts the client
    static QString hydrafetch();  // the external downloader
    static QString serverCheck(); // the server availability check
    static QString updateSetup(); // the client's update installer

private:
    static QString executable(const char *baseName);
};

} // namespace Platform
