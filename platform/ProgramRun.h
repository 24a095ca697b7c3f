#pragma once

#include "platform/ProgramFileStart.h"

#include <string>
#include <vector>

namespace Platform {

// How a program started by runProgram ended, as far as the wait saw; one
// not started leaves errno set to why.
struct ProgramEnd
{
    enum class Kind { NotStarted, StillRunning, Exited, Signalled };
    Kind kind = Kind::NotStarted;
    int number = 0; // the exit code, or the number of the signal that ended it
};

// Starts argv[0] with the rest as its arguments (never through a shell; a
// name without "/" is looked up in PATH), with the caller's environment and
// folder and no descriptors but the standard three, and waits for its end
// at most waitMs milliseconds, or without limit when waitMs is negative.
ProgramEnd runProgram(const std::vector<std::string> &argv, long long waitMs);
// The same for a checked program file, started as `program` starts it
// (ProgramFileStart; argv[0] only names a compiled program), with no
// descriptor of the file left to it or its children. One not started leaves
// errno set to why (ESTALE: a script's path leads elsewhere now).
ProgramEnd runProgramFile(const ProgramFileStart &program, const std::vector<std::string> &argv, long long waitMs);

} // namespace Platform
