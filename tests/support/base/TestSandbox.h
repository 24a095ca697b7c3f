#pragma once

#include <QString>

#include <string>

namespace TestSupport {

// The folder tests/support/isolated made for one test run (mkdtemp, named in
// VLX_TEST_SANDBOX), which holds every per-user place of the test: HOME, the
// XDG folders, the runtime and temporary folders and the registry root. It is
// the only tree a test may remove anything from. Every test checks it before
// main (SandboxCheck.cpp); a test started by hand runs itself again through
// tests/support/isolated.
class TestSandbox final
{
public:
    // What keeps the process from counting as sandboxed; empty when it is.
    // Plain C library calls only: it runs before any static of Qt's is sure to
    // exist.
    static std::string problem();
    // Removes the folder and what it holds when it lies inside the sandbox,
    // links resolved (links inside it are removed, never followed); otherwise
    // removes nothing, says why on the test's output and answers false.
    static bool removeFolder(const QString &path);
};

} // namespace TestSupport
