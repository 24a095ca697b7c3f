#pragma once

// Functions that run before the program's work, registered by static
// initialisers: by ascending priority, and in order of registration within
// one priority.
using StartupFunction = void (*)();

// Returns true, so that a static initialiser can call it.
bool registerStartupFunction(int priority, StartupFunction function);
void runStartupFunctions();
