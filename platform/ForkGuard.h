#pragma once

#include <QByteArray>

namespace Platform {

// What a forked copy of this process gives up before it runs anything else.
//
// A copy made by fork() shares the open file descriptions of its parent, and
// with them the open-file-description locks of the named mutexes; close-on-exec
// frees them only when the copy execs, which one that waits (for its parent's
// go-ahead, say) or never execs does not. So every fork, whoever calls it (Qt,
// a library), first closes the copy's lock descriptors, and marks every
// descriptor above the standard three close-on-exec: whatever the copy runs
// (a browser for a link, started by Qt's detached start) gets none of them.
// Qt starts a QProcess without a setupChildProcess of its own by a fork that
// runs no such handler: programs are started through the platform's process
// classes, which have one.
// A fork announced by
// armNextFork() (a program start of ChildProcess or ProgramFileProcess) also
// makes its copy end with the thread that forked it and bounds how long it
// may wait before its exec, until goAheadCame.
class ForkGuard final
{
public:
    // How long a started child may take from its fork to the point where it
    // is ready to exec (goAheadCame ends the bound).
    static constexpr unsigned int GoAheadLimitSeconds = 30;

    // Opens a lock file (open(2) flags and mode) so that no fork can copy the
    // descriptor without closing it; -1 with errno on failure.
    static int openLockFile(const QByteArray &path, int flags, unsigned int mode);
    // Closes a descriptor from openLockFile.
    static void closeLockFile(int fd);

    // The next fork of the calling thread starts a child program: its copy
    // ends when the calling thread does, and when that happened already.
    static void armNextFork();
    static void disarm();

    // In the copy of an armed fork once its parent's go-ahead came, before
    // the exec (in a setupChildProcess): only async-signal-safe calls. The
    // copy ends when the process that armed it is gone, its bound ends, and
    // from here on the end of the thread that forked it sends it
    // `parentDeathSignal` (0: nothing, for a program that outlives it).
    static void goAheadCame(int parentDeathSignal);
};

} // namespace Platform
