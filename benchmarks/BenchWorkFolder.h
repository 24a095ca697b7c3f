#pragma once

// What the benchmarks that run the client's programs share: a temporary
// folder that holds the run's settings and logging and is removed however the
// run ends, writing a small file, and the digest that checks a download
// against its source.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace BenchTemporaryFolder {

// Set in the run, its reruns and the processes it starts: the folder made
// for the run.
constexpr char kVariable[] = "VLX_BENCH_TEMPORARY_FOLDER";
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the parent tells its watcher once it has removed the folder itself.
constexpr char kCleanedUp = 'd';

inline pid_t run = 0;
inline volatile sig_atomic_t endedBy = 0;

// To the run's whole process group: the programs it started (peers,
// servers) end with it and write nothing after the folder is gone.
inline void passOn(int signal)
{
    endedBy = signal;
    if (run > 0)
        ::kill(-run, signal);
}

inline int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

// Kills what is left of the run's process group, waits (a while) until it
// is gone, since a process being killed may still finish a write that makes
// a file, and removes the folder. The parent, the run's subreaper, reaps the
// run's orphans; the watcher's are reaped by whoever adopted them.
inline void killRunAndRemove(pid_t group, const char *folder)
{
    if (group > 0 && ::kill(-group, SIGKILL) == 0) {
        for (int attempt = 0; attempt < 100 && ::kill(-group, 0) == 0; ++attempt) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            ::usleep(10000);
        }
    }
    ::nftw(folder, removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// A process of its own, outside the parent's process group, that outlives a
// parent killed by SIGKILL (which no handler sees): it learns the run's
// process group through the pipe and, when the pipe closes without the
// parent's word that it cleaned up, kills the group and removes the folder.
inline void watchParent(int pipeEnd, const char *folder)
{
    ::setpgid(0, 0);
    for (const int signal : kEndingSignals)
        std::signal(signal, SIG_IGN);
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0) {
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(nothing, STDOUT_FILENO);
    }
    pid_t group = 0;
    char done = 0;
    ssize_t got;
    while ((got = ::read(pipeEnd, &group, sizeof group)) < 0 && errno == EINTR) {
    }
    if (got == ssize_t(sizeof group)) {
        while ((got = ::read(pipeEnd, &done, 1)) < 0 && errno == EINTR) {
        }
    }
    if (done != kCleanedUp)
        killRunAndRemove(group, folder);
    ::_exit(0);
}

} // namespace BenchTemporaryFolder

// A run ended by a signal (timeout's SIGTERM, Ctrl-C) never reaches the
// destructors that remove its temporary folders: one stopped mid-download
// left gigabytes in /tmp. The benchmark therefore runs in a child process
// whose temporary folder ($TMPDIR) is a folder made for it; this process
// passes the ending signals on to the run, waits for it and removes that
// folder however the run ended. A SIGKILL of this process, which nothing
// here can answer, kills the run (its parent-death signal), and a watcher
// process kills what the run started and removes the folder. True in the
// run, which goes on with the benchmark; false in this process once the run
// has ended, with its exit code in *exitCode (a run ended by a signal ends
// this process by the same signal). Called first thing in main.
inline bool runWithTemporaryFolderRemoved(int *exitCode)
{
    using namespace BenchTemporaryFolder;
    if (std::getenv(kVariable))
        return true;
    const char *base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/vlx-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("no temporary folder");
        *exitCode = 1;
        return false;
    }
    int watch[2];
    if (::pipe2(watch, O_CLOEXEC) != 0) {
        std::perror("no pipe to a watcher");
        ::rmdir(folder.c_str());
        *exitCode = 1;
        return false;
    }
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        ::close(watch[1]);
        watchParent(watch[0], folder.c_str());
    }
    ::close(watch[0]);
    // The run's orphans come to this process, which reaps them before it
    // removes the folder.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // No signal goes unanswered between the fork and the handlers.
    sigset_t ending;
    sigset_t previous;
    sigemptyset(&ending);
    for (const int signal : kEndingSignals)
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    const pid_t parent = ::getpid();
    run = ::fork();
    if (run == 0) {
        ::close(watch[1]);
        // A process group of its own, which the signals reach as a whole,
        // and an end with this process however it ends.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(128 + SIGKILL);
        // A benchmark started in the background inherits ignored SIGINT;
        // the run and what it starts end by the signals passed on.
        for (const int signal : kEndingSignals)
            std::signal(signal, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::setenv(kVariable, folder.c_str(), 1);
        ::setenv("TMPDIR", folder.c_str(), 1);
        return true;
    }
    if (run > 0) {
        // Both sides set the group: the watcher may kill it before the run
        // is scheduled.
        ::setpgid(run, run);
        struct sigaction action = {};
        action.sa_handler = passOn;
        sigemptyset(&action.sa_mask);
        for (const int signal : kEndingSignals)
            sigaction(signal, &action, nullptr);
        const pid_t group = run;
        ssize_t written;
        while ((written = ::write(watch[1], &group, sizeof group)) < 0 && errno == EINTR) {
        }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    if (run < 0) {
        std::perror("cannot start the run");
        status = 1 << 8;
    } else {
        while (::waitpid(run, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What the run started and left running has nobody to report to and
    // would write into the folder as it goes.
    killRunAndRemove(run, folder.c_str());
    ssize_t written;
    while ((written = ::write(watch[1], &kCleanedUp, 1)) < 0 && errno == EINTR) {
    }
    ::close(watch[1]);
    if (watcher > 0) {
        while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (endedBy != 0) {
        std::signal(endedBy, SIG_DFL);
        std::raise(endedBy);
    }
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

// Settings, logging and downloads of this run stay in the temporary folder.
inline void keepSettingsIn(const QTemporaryDir &work)
{
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "VLX_REGISTRY_ROOT"}) {
        const QString path = work.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    }
}

inline bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Reads the file, which also puts it into the page cache.
inline QByteArray digestOf(const QString &path)
{
    QFile file(path);
    QCryptographicHash digest(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !digest.addData(&file))
        return QByteArray();
    return digest.result();
}

// The folders of a download comparison, made in the temporary folder: what
// the server serves, the server's own files, and the targets of ours and of
// the peers.
struct DownloadFolders
{
    explicit DownloadFolders(const QTemporaryDir &work)
        : www(work.filePath(QStringLiteral("www"))),
          server(work.filePath(QStringLiteral("nginx"))),
          ours(work.filePath(QStringLiteral("ours"))),
          theirs(work.filePath(QStringLiteral("theirs")))
    {
        for (const QString &folder : {www, server, ours, theirs})
            QDir().mkpath(folder);
    }

    const QString www;
    const QString server;
    const QString ours;
    const QString theirs;
};
