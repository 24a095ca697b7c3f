#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QSet>
#include <QString>

namespace Platform {

// The folders below one root folder, each walked to component by component
// without following a symbolic link and kept open for the files written into
// it: nothing reached through the tree lies outside the root. The root itself
// is the caller's and may be a link.
class FolderTree final
{
public:
    enum class Access { Look, Make };
    enum class Kind { Missing, File, Folder, Other };

    explicit FolderTree(const QString &root);
    ~FolderTree();
    FolderTree(const FolderTree &) = delete;
    FolderTree &operator=(const FolderTree &) = delete;

    // The descriptor of `folder` ("/" separating, empty for the root),
    // owned by the tree; Make makes what is missing (the root as one level).
    // -1 with errno: ENOENT when missing (Look), ELOOP or ENOTDIR when a link
    // or something else stands where a folder must, EINVAL for a ".." step.
    int open(const QByteArray &folder, Access access);
    // The deepest folder of `folder` that exists, walked as open() does; -1
    // when not even the root exists or the walk meets a link. `missing`, when
    // given, receives the steps below it that do not exist.
    int openNearest(const QByteArray &folder, QByteArrayList *missing = nullptr);
    // What bears the name in the open folder; a link counts as Other.
    static Kind kindOf(int folder, const QByteArray &name);
    // Gives a file or folder in the open folder (empty name: the folder
    // itself) its owner's write bit when it lacks one; a link or anything
    // else is left alone. False when the system refuses.
    static bool giveOwnerWrite(int folder, const QByteArray &name);
    // What stands at a name in an open folder, looked at with one call.
    struct Target
    {
        Kind kind = Kind::Missing;
        // Whether giveOwnerWrite(folder, name) can succeed: what bears the
        // name has its owner's write bit, or this process may change its
        // mode (it owns it, or may change any file's); nothing there, or
        // what giveOwnerWrite leaves alone, counts as yes.
        bool mayGiveOwnerWrite = true;
        // The root of a mount, which no rename can replace.
        bool mountPoint = false;
        // Immutable or append-only: no rename replaces it, even root's.
        bool fixed = false;
        // Owned by this process's user.
        bool ours = true;
    };
    static Target look(int folder, const QByteArray &name);
    // What writing into an open folder of the tree takes, looked at once per
    // folder.
    struct FolderFacts
    {
        // This process can make, replace and rename files in it, once the
        // folder has its owner's write bit where it lacks it.
        bool writable = false;
        // giveOwnerWrite can give the folder itself its owner's write bit.
        bool mayGiveOwnerWrite = false;
        // Its names can be renamed and removed: it is neither append-only
        // nor immutable (an append-only folder takes new files, but keeps
        // their temporary names for good).
        bool renamesFiles = true;
        // Files of other users in it can be replaced: it is not sticky, or
        // this process owns it or may override the sticky bit.
        bool replacesOthersFiles = true;
        // The longest file name its file system takes.
        int longestName = 0;
    };
    const FolderFacts &factsOf(int folder);
    // giveOwnerWrite for an open folder of the tree, looked at once.
    bool giveFolderOwnerWrite(int folder);
    // Removes from the open folder what an earlier run killed while it
    // replaced `name` left of its replacement; the folder is read once.
    void removeLeftReplacements(int folder, const QByteArray &name);
    // Removes the folders below the root that open() made, deepest first,
    // as far as they are empty: what a failed change made goes again.
    void removeMadeFolders();
    // The folders made so far stay: the change that made them is complete.
    void keepMadeFolders() { m_made.clear(); }

private:
    int openRoot(Access access);
    int walk(const QByteArray &folder, Access access);
    void closeAll();

    QByteArray m_root;
    int m_rootFd = -1;
    QHash<QByteArray, int> m_folders;
    QSet<int> m_writableFolders;
    QHash<int, FolderFacts> m_facts;
    // Folders a look found missing, until the tree makes any: the entries
    // of a new folder ask for it one after the other.
    QSet<QByteArray> m_missing;
    // Per folder read: the names whose replacements were left, with them.
    QHash<int, QHash<QByteArray, QByteArrayList>> m_leftovers;
    // The folders below the root made by open(), in the order made.
    QByteArrayList m_made;
};

} // namespace Platform
