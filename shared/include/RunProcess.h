#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What runProcess answers for a child still running when the wait ends, and
// for a program that could not be started.
constexpr std::uint32_t kProcessStillActive = 259;
constexpr std::uint32_t kProcessNotStarted = 0xFFFFFFFF;
// A wait without limit.
constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;

// Starts the program with its arguments (never through a shell; a program
// without "/" is looked up in PATH), with the caller's environment and folder
// and no descriptors but the standard three, and waits for it at most
// waitMilliseconds. Answers its exit code (128 + the signal's number when a
// signal ended it), kProcessStillActive when it still runs, or
// kProcessNotStarted.
std::uint32_t runProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         std::uint32_t waitMilliseconds);
// The same for the program file at `program` (a path, not looked up in
// PATH), started only when it passes Platform::openProgramFile's checks, and
// then as Platform::ProgramFileStart starts the file checked. A program
// refused or not started: kProcessNotStarted, with `refusal` saying why.
std::uint32_t runCheckedProgram(const std::wstring &program, const std::vector<std::wstring> &arguments,
                                std::uint32_t waitMilliseconds, std::wstring *refusal);
