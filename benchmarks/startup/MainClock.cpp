// Preloaded into the programs the start-up benchmark times: appends
// "<pid> <ms on the monotonic clock> <ms since the epoch>" to the file
// $VLX_BENCH_MAIN_CLOCK when main is entered, after the dynamic linker and the
// static constructors, which no log line of the program can show. The wall
// clock, read at the same moment, places the log's stamps on the monotonic one.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using MainFunction = int (*)(int, char **, char **);
MainFunction realMain = nullptr;

int timedMain(int argc, char **argv, char **environment)
{
    timespec monotonic{};
    timespec wall{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto ms = [](const timespec &t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
    if (const char *path = std::getenv("VLX_BENCH_MAIN_CLOCK")) {
        char line[96];
        const int length = std::snprintf(line, sizeof line, "%d %lld %lld\n", int(getpid()), ms(monotonic), ms(wall));
        const int file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0) {
            // One small append: lines of several processes do not mix.
            if (write(file, line, size_t(length)) < 0) {
            }
            close(file);
        }
    }
    return realMain(argc, argv, environment);
}

} // namespace

extern "C" int __libc_start_main(MainFunction main, int argc, char **argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void *stackEnd)
{
    using Start = int (*)(MainFunction, int, char **, void (*)(), void (*)(), void (*)(), void *);
    const auto start = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
    realMain = main;
    return start(timedMain, argc, argv, init, fini, rtldFini, stackEnd);
}
