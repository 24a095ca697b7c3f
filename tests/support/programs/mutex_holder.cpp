// Holds a named mutex for tests, as another program of the user would.
//
//   mutex_holder NAME [--open] [--lock] [--spawn-child]
//
// Opens (--open) or creates the mutex, optionally takes ownership without
// waiting, optionally starts a long-running child process, then prints
//   ready key=<error> lock=<error or -> child=<pid or 0>
// and follows commands on standard input: "unlock" (answers "unlocked"),
// "close" (closes the handle, answers "closed"), "quit" or end of input (ends
// at once, without releasing anything), and three that kill the holder at the
// moment a fork has returned in it, before its copy had the parent's go-ahead:
// "start-killed" starts "sleep 60" the way the client starts its helper
// programs, "file-start-killed" the way it starts a game, setup or
// uninstaller, "fork-killed" forks a copy that never execs, as a library may.
#include "core/SystemMutex.h"
#include "platform/ChildProcess.h"
#include "platform/ProgramFileProcess.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <spawn.h>
#include <string>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

extern char **environ;

namespace {

const char *errorName(SystemMutex::SystemMutexError error)
{
    return QMetaEnum::fromType<SystemMutex::SystemMutexError>().valueToKey(error);
}

pid_t spawnChild()
{
    // Plain posix_spawn: it passes on every descriptor that is not close-on-exec.
    char program[] = "sleep";
    char seconds[] = "60";
    char *argv[] = {program, seconds, nullptr};
    pid_t pid = 0;
    return posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : 0;
}

void killSelf()
{
    ::raise(SIGKILL);
}

// Every later fork kills this process in its parent half.
void dieAtNextFork()
{
    ::pthread_atfork(nullptr, killSelf, nullptr);
}

void answer(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: mutex_holder NAME [options]\n");
        return 2;
    }
    auto mode = SystemMutex::Create;
    bool takeOwnership = false;
    bool withChild = false;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--open"))
            mode = SystemMutex::Open;
        else if (!std::strcmp(argv[i], "--lock"))
            takeOwnership = true;
        else if (!std::strcmp(argv[i], "--spawn-child"))
            withChild = true;
    }

    auto mutex = std::make_unique<SystemMutex>(QString::fromUtf8(argv[1]), mode);
    const char *keyResult = errorName(mutex->error());
    const char *lockResult = "-";
    if (takeOwnership) {
        mutex->tryLock();
        lockResult = errorName(mutex->error());
    }
    const pid_t child = withChild ? spawnChild() : 0;
    std::printf("ready key=%s lock=%s child=%d\n", keyResult, lockResult, int(child));
    std::fflush(stdout);

    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "unlock") {
            mutex->unlock();
            answer("unlocked");
        } else if (command == "close") {
            mutex->closeHandle();
            answer("closed");
        } else if (command == "start-killed") {
            // Made here only: the holder's other commands run without threads of Qt's.
            QCoreApplication application(argc, argv);
            dieAtNextFork();
            Platform::ChildProcess program;
            program.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        } else if (command == "file-start-killed") {
            QCoreApplication application(argc, argv);
            const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
            dieAtNextFork();
            Platform::ProgramFileProcess program;
            Platform::ProgramRefusal refusal;
            program.startCheckedProgram(sleep, {QStringLiteral("60")}, &refusal);
        } else if (command == "fork-killed") {
            dieAtNextFork();
            if (::fork() == 0) {
                ::pause();
                ::_exit(0);
            }
        } else if (command == "quit") {
            break;
        }
    }
    // Ends without unlocking or closing: the system cleans up, as it does for
    // a program that crashes while it owns the mutex.
    std::_Exit(0);
}
