#pragma once

#include <string>

// The client's installation folder: the machine-wide "InstallDir" as
// recorded (even empty), else the running launcher's own folder.
std::wstring installFolder();
