#include "RunProcess.h"

#include "WString.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Waits until the child ends or the wait is over; true when it ended.
bool waitForEnd(pid_t child, std::uint32_t waitMilliseconds)
{
    const int descriptor = int(::syscall(SYS_pidfd_open, child, 0));
    if (descriptor < 0)
        return true; // gone already; waitpid tells
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    bool ended = false;
    for (;;) {
        int timeout = -1;
        if (waitMilliseconds != kWaitForever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = int(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
        }
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0) {
            ended = true;
            break;
        }
        if (ready == 0 && (waitMilliseconds != kWaitForever && Clock::now() >= deadline))
            break;
        if (ready < 0 && errno != EINTR)
            break;
    }
    ::close(descriptor);
    return ended;
}

} // namespace

std::uint32_t runProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         std::uint32_t waitMilliseconds)
{
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(Utf8String(program));
    for (const std::wstring &argument : arguments)
        texts.push_back(Utf8String(argument));
    std::vector<char *> argv;
    for (std::string &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int failure = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0)
        return kProcessNotStarted;

    if (!waitForEnd(child, waitMilliseconds))
        return kProcessStillActive;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != child)
        return kProcessNotStarted;
    if (WIFSIGNALED(status))
        return 128u + std::uint32_t(WTERMSIG(status));
    return std::uint32_t(WEXITSTATUS(status));
}
