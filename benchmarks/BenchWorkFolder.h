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

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

namespace BenchTemporaryFolder {

// Set in the run, its reruns and the processes it starts: the folder made
// for the run.
constexpr char kVariable[] = "VLX_BENCH_TEMPORARY_FOLDER";
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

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

} // namespace BenchTemporaryFolder

// A run ended by a signal (timeout's SIGTERM, Ctrl-C) never reaches the
// destructors that remove its temporary folders: one stopped mid-download
// left gigabytes in /tmp. The benchmark therefore runs in a child process
// whose temporary folder ($TMPDIR) is a folder made for it; this process
// passes the ending signals on to the run, waits for it and removes that
// folder however the run ended. True in the run, which goes on with the
// benchmark; false in this process once the run has ended, with its exit
// code in *exitCode (a run ended by a signal ends this process by the same
// signal). Called first thing in main.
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
    // No signal goes unanswered between the fork and the handlers.
    sigset_t ending;
    sigset_t previous;
    sigemptyset(&ending);
    for (const int signal : kEndingSignals)
        sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    run = ::fork();
    if (run == 0) {
        // A process group of its own, which the signals reach as a whole.
        ::setpgid(0, 0);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::setenv(kVariable, folder.c_str(), 1);
        ::setenv("TMPDIR", folder.c_str(), 1);
        return true;
    }
    if (run > 0) {
        struct sigaction action = {};
        action.sa_handler = passOn;
        sigemptyset(&action.sa_mask);
        for (const int signal : kEndingSignals)
            sigaction(signal, &action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    if (run < 0) {
        std::perror("cannot start the run");
        status = 1 << 8;
    } else {
        while (::waitpid(run, &status, 0) < 0 && errno == EINTR) {
        }
        // What the run started and left running has nobody to report to and
        // would write into the folder as it goes.
        ::kill(-run, SIGKILL);
    }
    ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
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
