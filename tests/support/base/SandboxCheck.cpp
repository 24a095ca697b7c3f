// Linked into every test: before main, a test makes sure it runs in a sandbox
// of its own (TestSandbox), where all it removes is its own. One started by
// hand runs itself again through tests/support/isolated, which makes one; a
// test whose sandbox is not sound refuses to start.
#include "support/base/TestSandbox.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <limits.h>
#include <unistd.h>

namespace {

// glibc hands the program's arguments to the functions run before main.
__attribute__((constructor)) void requireSandbox(int argc, char **argv, char **)
{
    const std::string problem = TestSupport::TestSandbox::problem();
    if (problem.empty())
        return;
    if (!std::getenv("VLX_TEST_SANDBOX")) {
        char self[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0) {
            self[length] = '\0';
            static const char isolated[] = VLX_SOURCE_DIR "/tests/support/isolated";
            std::vector<char *> arguments{const_cast<char *>(isolated), self};
            for (int i = 1; i < argc; ++i)
                arguments.push_back(argv[i]);
            arguments.push_back(nullptr);
            ::execv(isolated, arguments.data());
        }
    }
    std::fprintf(stderr, "%s: %s; a test runs only in a sandbox of its own: start it through ctest or %s\n",
                 argc > 0 ? argv[0] : "test", problem.c_str(), VLX_SOURCE_DIR "/tests/support/isolated");
    std::_Exit(2);
}

} // namespace
