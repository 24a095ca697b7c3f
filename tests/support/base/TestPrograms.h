#pragma once

#include <QString>

namespace TestSupport {

// The programs a test runs: the fixture programs of tests/support/programs and
// the product's own programs. Each test names those it runs in its folder's
// CMakeLists.txt (vlx_add_test ... PROGRAMS), which builds them before the
// test and writes their paths beside it (the sandbox places them beside the
// test); a program that is not named there ends the test with a message
// saying so, instead of running a file that a build of this test alone left
// out of date.
class TestPrograms final
{
public:
    // The built file of the program's target (for example "fake_installer",
    // "vlx_client").
    static QString path(const QString &target);
};

} // namespace TestSupport
