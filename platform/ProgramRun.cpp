#include "platform/ProgramRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Platform {

namespace {

// Waits until the child ends or the wait is over; true when it ended.
bool waitForEnd(pid_t child, long long waitMs)
{
    const int descriptor = int(::syscall(SYS_pidfd_open, child, 0));
    if (descriptor < 0)
        return true; // gone already; waitpid tells
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0LL));
    bool ended = false;
    for (;;) {
        int timeout = -1;
        if (waitMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = int(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
        }
        pollfd entry{descriptor, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready > 0) {
            ended = true;
            break;
        }
        if (ready == 0 && waitMs >= 0 && Clock::now() >= deadline)
            break;
        if (ready < 0 && errno != EINTR)
            break;
    }
    ::close(descriptor);
    return ended;
}

// Starts `path` (looked up in PATH when `search`) with the actions, then
// waits as runProgram does.
ProgramEnd spawnAndWait(const char *path, bool search, const posix_spawn_file_actions_t &actions,
                        const std::vector<std::string> &argv, long long waitMs)
{
    ProgramEnd end;
    std::vector<std::string> texts = argv;
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);

    pid_t child = 0;
    const int failure = search ? ::posix_spawnp(&child, path, &actions, nullptr, pointers.data(), environ)
                               : ::posix_spawn(&child, path, &actions, nullptr, pointers.data(), environ);
    if (failure != 0)
        return end;

    if (!waitForEnd(child, waitMs)) {
        end.kind = ProgramEnd::Kind::StillRunning;
        return end;
    }
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != child)
        return end;
    end.kind = WIFSIGNALED(status) ? ProgramEnd::Kind::Signalled : ProgramEnd::Kind::Exited;
    end.number = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
    return end;
}

} // namespace

ProgramEnd runProgram(const std::vector<std::string> &argv, long long waitMs)
{
    if (argv.empty())
        return ProgramEnd();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const ProgramEnd end = spawnAndWait(argv[0].c_str(), true, actions, argv, waitMs);
    posix_spawn_file_actions_destroy(&actions);
    return end;
}

ProgramEnd runProgramFile(int program, const std::vector<std::string> &argv, long long waitMs)
{
    constexpr int kProgramDescriptor = 3;
    if (argv.empty())
        return ProgramEnd();
    // A descriptor above 3 for the child to take as its 3: a duplicate onto
    // itself would keep its close-on-exec on some systems.
    const int above = ::fcntl(program, F_DUPFD_CLOEXEC, kProgramDescriptor + 1);
    if (above < 0)
        return ProgramEnd();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, above, kProgramDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, kProgramDescriptor + 1);
    // Started through the child's own descriptor, not a name: the kernel runs
    // the file it holds.
    const ProgramEnd end = spawnAndWait("/proc/self/fd/3", false, actions, argv, waitMs);
    posix_spawn_file_actions_destroy(&actions);
    ::close(above);
    return end;
}

} // namespace Platform
