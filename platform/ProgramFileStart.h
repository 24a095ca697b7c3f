#pragma once

#include "platform/InheritedDescriptors.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace Platform {

// The one way a checked program file (see openProgramFile) is started, made
// ready before the fork so that the child only makes system calls. Whether
// it is a script is read from the file checked ("#!" at its start), never
// from a name. A compiled program starts from the descriptor itself: what
// was checked is what runs, whatever its name leads to meanwhile. A script
// starts from its path, which its interpreter opens and hands it as "$0"
// (started from the descriptor it would see "/dev/fd/N" and could not find
// the files beside it); once the file and the folders above it passed the
// check no other user can change what that path leads to, and it starts only
// while the path still leads to the file checked. Either way it gets no
// descriptor of this process but the standard three (InheritedDescriptors).
class ProgramFileStart final
{
public:
    // `program`: the open file checked, which the caller keeps open until
    // the start; `path`: the name it was opened by (empty for a file without
    // one, which cannot start as a script).
    ProgramFileStart(int program, const QString &path);

    // Why it cannot start, for a log line; empty when it may.
    QString refusal() const;
    bool isScript() const { return m_script; }
    int descriptor() const { return m_program; }
    // Starts it with the argument vector and the environment; in a forked
    // child, async-signal-safe. Returns only when it did not start, errno
    // telling why: ESTALE when a script's path leads elsewhere now.
    void exec(char *const argv[], char *const environment[]) const;

private:
    // Whether the script's path still leads to the file checked; errno
    // telling why not. Async-signal-safe.
    bool pathLeadsToFile() const;

    int m_program;
    // Absolute: a child may change its folder before the start.
    QByteArray m_path;
    bool m_script = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int m_error = 0;
    InheritedDescriptors m_inherited;
};

} // namespace Platform
