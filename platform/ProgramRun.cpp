#include "platform/ProgramRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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

// Waits for the started child as runProgram does.
ProgramEnd awaitChild(pid_t child, long long waitMs)
{
    ProgramEnd end;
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

// The argument vector of an exec, pointing into `texts`.
std::vector<char *> argumentVector(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the checked program as `program` starts it, with no descriptors
// but the standard three, then waits. A spawn cannot start a program from a
// descriptor, so the child is forked and makes system calls only until its
// exec; signals stay blocked meanwhile, so that no handler of this process
// runs in it. A failed exec is told back through a close-on-exec pipe.
ProgramEnd forkAndWait(const ProgramFileStart &program, const std::vector<std::string> &argv, long long waitMs)
{
    if (argv.empty())
        return ProgramEnd();
    std::vector<std::string> texts = argv;
    const std::vector<char *> pointers = argumentVector(texts);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return ProgramEnd();
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        program.exec(pointers.data(), environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t told = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        errno = forkError;
        return ProgramEnd();
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = error;
        return ProgramEnd();
    }
    return awaitChild(child, waitMs);
}

} // namespace

ProgramEnd runProgram(const std::vector<std::string> &argv, long long waitMs)
{
    if (argv.empty())
        return ProgramEnd();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> texts = argv;
    const std::vector<char *> pointers = argumentVector(texts);
    pid_t child = 0;
    const int failure = ::posix_spawnp(&child, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        errno = failure;
        return ProgramEnd();
    }
    return awaitChild(child, waitMs);
}

ProgramEnd runProgramFile(const ProgramFileStart &program, const std::vector<std::string> &argv, long long waitMs)
{
    return forkAndWait(program, argv, waitMs);
}

} // namespace Platform
