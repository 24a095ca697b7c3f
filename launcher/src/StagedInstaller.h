#pragma once

#include "platform/ProgramRun.h"
#include "platform/SealedCopy.h"

#include <QString>

#include <string>
#include <vector>

class InstallerDigest;

// The downloaded update installer, moved into a folder of the installation
// folder that only this user may enter, and copied from there into a sealed
// private copy that is both checked and started: neither a file renamed over
// the download afterwards nor a process that holds the download open for
// writing can change what runs. The staged file stays until the next attempt
// replaces it.
class StagedInstaller final
{
public:
    // The largest installer copied, checked and run: a larger one is
    // refused. The copy may be held in memory, and the largest full
    // installer published so far is a fraction of this.
    static constexpr long long kMostInstallerBytes = 1LL << 30;

    // Makes the download's file, new and empty, for this user alone (0600,
    // without the ACL entries the folder would give it); false, with the
    // reason logged, when that fails or something bears the name.
    static bool createDownload(const QString &download);
    // Removes the files of copies that an earlier launcher left (killed, or
    // a script installer that ran on after it).
    static void removeLeftovers(const QString &installFolder);

    explicit StagedInstaller(const QString &installFolder);

    // Moves the download into the private folder and makes the sealed copy,
    // feeding its bytes to `digest` as they are copied; false, with the
    // reason logged, when that folder is not this user's alone, the move or
    // the copy fails, or the installer is larger than kMostInstallerBytes
    // (the staged file is removed then).
    bool stage(const QString &download, InstallerDigest &digest);
    // The staged file's name.
    QString path() const { return m_path; }
    // Starts the sealed copy with the arguments (the staged file's name
    // first) and waits at most waitMs.
    Platform::ProgramEnd run(const std::vector<std::string> &arguments, long long waitMs);
    // Removes the staged file of a refused or failed update.
    void discard();

private:
    bool makeCopy(InstallerDigest &digest);

    QString m_folder;
    QString m_path;
    Platform::SealedCopy m_copy;
};
