// Prints what the native code finds out about the running program, one line
// each: developerSwitch(), moduleDirectory(), moduleFileName().
#include "DeveloperSwitch.h"
#include "ProgramPaths.h"
#include "WString.h"

#include <cstdio>

int main()
{
    std::printf("%d\n%s\n%s\n", developerSwitch(), Utf8String(moduleDirectory()).c_str(),
                Utf8String(moduleFileName()).c_str());
    return 0;
}
