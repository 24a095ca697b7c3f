#pragma once

#include <QString>

// The downloaded update installer, moved before its digest is checked into a
// folder of the installation folder that only this user may enter, and
// checked and started there: a file renamed over the download afterwards is
// never what runs. The staged file stays until the next attempt replaces it,
// since a running installer may read its own file.
class StagedInstaller final
{
public:
    // The installation folder, refused (false, with an ERROR naming it and
    // why) when other users may write in it: they could swap any file the
    // launcher runs. A group-writable folder of a group without other
    // members is no one else's to write.
    static bool folderUsable(const QString &installFolder);

    explicit StagedInstaller(const QString &installFolder);

    // Moves the download into the private folder; false, with the reason
    // logged, when that folder is not this user's alone or the move fails.
    bool stage(const QString &download);
    // The staged file.
    QString path() const { return m_path; }
    // Removes the staged file of a refused or failed update.
    void discard();

private:
    bool ensurePrivateFolder();

    QString m_folder;
    QString m_path;
};
