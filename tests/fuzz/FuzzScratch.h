#pragma once

// A folder of the fuzz target's own below the temporary folder ($TMPDIR, else
// /tmp), made at first use and removed with everything in it when the
// process ends: every run must leave the temporary folder as it found it.
class FuzzScratch final
{
public:
    // The folder, named <prefix>.XXXXXX; the first call names the prefix,
    // and the process aborts when the folder cannot be made.
    static const char *folder(const char *prefix);
};
