#pragma once

#include "platform/ProgramRun.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Platform {

// A private copy of an open file's bytes, from its start to its end, that
// is both checked and run: no other process can change it, however it opened
// it, while the source may go on changing. The copy is held in memory and
// sealed against every change where the system lets such a copy run;
// where it does not (executable in-memory copies refused, or none at all),
// and for a script, whose interpreter reads it by a name, it is a new file
// in a folder of this user's alone, made for it (0700, no ACL entries, never
// through a link) and written through the one descriptor that made it.
// A copy's file goes with the copy, or with the run of a script started
// from it when the run outlives the copy; a start after a kill finds it and
// removes it (removeLeftovers).
class SealedCopy final
{
public:
    // Each block of the source as it is copied, for a digest made in the
    // same pass.
    using Take = std::function<void(const char *data, std::size_t length)>;

    // Copies `source` (a regular file) under `name` (only a label), handing
    // each block to `take`; a file is made in `privateFolder`, which no other
    // user may write (the caller checks it), when needed. More than
    // `mostBytes` are refused (EFBIG), however the source grows meanwhile.
    // Invalid on failure: problem() tells why.
    static SealedCopy make(int source, const char *name, const QString &privateFolder, long long mostBytes,
                           const Take &take);
    // Removes the files of copies that no run needs any more, left by a
    // process that was killed or by the run of a script.
    static void removeLeftovers(const QString &privateFolder);

    SealedCopy() = default;
    SealedCopy(SealedCopy &&other) noexcept;
    SealedCopy &operator=(SealedCopy &&other) noexcept;
    SealedCopy(const SealedCopy &) = delete;
    SealedCopy &operator=(const SealedCopy &) = delete;
    ~SealedCopy();

    bool isValid() const { return m_descriptor >= 0; }
    // Why the copy could not be made, for a log line.
    QString problem() const { return m_problem; }
    // Whether the copy is in memory, not a file.
    bool inMemory() const { return m_inMemory; }
    // A read-only, close-on-exec descriptor of the copy.
    int descriptor() const { return m_descriptor; }
    // Starts the copy with argv (argv[0] only names it) and waits as
    // runProgram does: a program from the copy's descriptor, a script from
    // its file, which stays for the script's run when the wait ends first.
    ProgramEnd run(const std::vector<std::string> &argv, long long waitMs);

private:
    // Closes the copy and removes its file.
    void release();
    void discardFile();

    int m_descriptor = -1;
    bool m_inMemory = false;
    QByteArray m_file; // a script's file, run by its name
    QString m_problem;
};

} // namespace Platform
