#pragma once

#include <string>
#include <vector>

namespace Platform {

// How a program started by runProgram ended, as far as the wait saw.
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
// The same for the program held by the open file `program`: what runs is
// what that file holds, whatever any name leads to meanwhile; argv[0] only
// names it. The child holds the file as its descriptor 3, left open so that
// a script's interpreter can read it by that name.
ProgramEnd runProgramFile(int program, const std::vector<std::string> &argv, long long waitMs);

} // namespace Platform
