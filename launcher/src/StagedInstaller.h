#pragma once

#include <QString>

// The downloaded update installer, moved into a folder of the installation
// folder that only this user may enter, and copied from there into a sealed
// private copy that is both checked and started: neither a file renamed over
// the download afterwards nor a process that holds the download open for
// writing can change what runs. The staged file stays until the next attempt
// replaces it.
class StagedInstaller final
{
public:
    // The installation folder, refused (false, with an ERROR naming it and
    // why) when other users may write in it or in what is made in it: they
    // could swap any file the launcher runs. A group-writable folder of a
    // group without other members is no one else's to write.
    static bool folderUsable(const QString &installFolder);
    // Makes the download's file, new and empty, for this user alone (0600,
    // without the ACL entries the folder would give it); false, with the
    // reason logged, when that fails or something bears the name.
    static bool createDownload(const QString &download);

    explicit StagedInstaller(const QString &installFolder);
    ~StagedInstaller();
    StagedInstaller(const StagedInstaller &) = delete;
    StagedInstaller &operator=(const StagedInstaller &) = delete;

    // Moves the download into the private folder and makes the sealed copy;
    // false, with the reason logged, when that folder is not this user's
    // alone or the move or the copy fails.
    bool stage(const QString &download);
    // The staged file's name.
    QString path() const { return m_path; }
    // The sealed copy, read-only: the bytes to check and to run.
    int descriptor() const { return m_copy; }
    // Removes the staged file of a refused or failed update.
    void discard();

private:
    bool ensurePrivateFolder();
    bool makeCopy();

    QString m_folder;
    QString m_path;
    int m_copy = -1;
};
