// Runs one program to its end and prints what it cost, as one line:
// "<wall s> <CPU s> <peak RSS KiB> <exit status> <own RSS KiB at the fork>
// <page faults>".
//
// The figures come from wait4 on that one child: RUSAGE_CHILDREN would give
// the largest child reaped so far. The child is forked from this small
// program, not from a benchmark: the kernel keeps a process's peak across
// exec, and a fork copies its parent's resident pages, so a child of a Qt
// benchmark would count the benchmark's memory in its peak. The last field is
// this program's own resident size when it forked: no child's peak lies
// below it. The page faults are the child's own, minor and major.
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double secondsSince(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

// This process's resident size now (not its peak, which counts the
// benchmark it was forked from).
long residentKib()
{
    long pages = -1;
    long resident = -1;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = -1;
        std::fclose(statm);
    }
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s program [arguments...]\n", argv[0]);
        return 2;
    }
    const long ownKib = residentKib();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        // Standard output carries this program's line: the child's goes to
        // standard error.
        if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            _exit(127);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        return 1;
    const double wall = secondsSince(start);
    std::printf("%.6f %.6f %ld %d %ld %ld\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ownKib,
                usage.ru_minflt + usage.ru_majflt);
    return 0;
}
