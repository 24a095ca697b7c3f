#pragma once

namespace Platform {

// The names every program of the product sets before anything logs or reads a
// setting: organisation "Velmorworks", application "VelmorineLive", and the
// registry stand-in as the home of QSettings' native format.
class ProgramIdentity final
{
public:
    static void apply();
};

} // namespace Platform
