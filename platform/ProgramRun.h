#pragma once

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
// The same for the program held by the open file `program`: what runs is
// what that file holds, whatever any name leads to meanwhile; argv[0] only
// names it. It is started from that descriptor itself, which stays
// close-on-exec: neither the program nor its children hold the file, and
// every descriptor number is the program's own. A script cannot start so
// (its interpreter reads it by a name): NotStarted, with errno ENOENT.
ProgramEnd runProgramFile(int program, const std::vector<std::string> &argv, long long waitMs);
// The same for the program at `path`, not looked up in PATH: for a file in
// a folder that no one else may write, which nothing can swap meanwhile.
ProgramEnd runProgramAt(const std::string &path, const std::vector<std::string> &argv, long long waitMs);

} // namespace Platform
