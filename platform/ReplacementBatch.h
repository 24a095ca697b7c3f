#pragma once

#include "platform/FileCreation.h"

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

#include <functional>
#include <vector>

namespace Platform {

// Complete replacements (createReplacement's files, written and closed) put
// in place together, as package managers do: one sync per file system makes
// the whole batch durable before the first rename, the renames follow in
// the order held, then the names are synced, so that after a power cut a
// file is its old self or the whole new one, never an empty or torn file.
// Each old file stays aside, under its replacement's name, until the whole
// change ends (finish), over as many batches as it takes, so that a rename
// refused part-way puts back what the batch replaced before it, and a change
// that fails later puts back every batch (putBack); a kill leaves the old
// files where the next run's removal of left replacements finds them. The
// batch owns what it holds: a replacement it does not rename, it removes,
// and a change it is destroyed in the middle of, it puts back (through its
// folder opener, which must outlive it).
class ReplacementBatch final
{
public:
    // The open folder a key of hold() names, for the batches put in place
    // earlier, whose descriptors are closed: owned by the caller, used at
    // once; -1 when it cannot be opened.
    using FolderOpener = std::function<int(const QByteArray &folderKey)>;

    explicit ReplacementBatch(FolderOpener openFolder) : m_openFolder(std::move(openFolder)) {}
    ~ReplacementBatch();
    ReplacementBatch(const ReplacementBatch &) = delete;
    ReplacementBatch &operator=(const ReplacementBatch &) = delete;

    // Holds the replacement `temporaryName` of `name` in the open folder,
    // which `folderKey` names (one key, one folder); the folder's descriptor
    // is copied, so the caller may close its own. `id` is the caller's name
    // for the file, which refusedId() answers. False, with the replacement
    // removed, when the folder cannot be held.
    bool hold(int folder, const QByteArray &folderKey, const QByteArray &temporaryName, const QByteArray &name,
              qint64 bytes, int id);
    int count() const { return int(m_files.size()); }
    qint64 bytes() const { return m_bytes; }
    int folderCount() const { return m_folders.size(); }
    // Syncs, renames in order and syncs again; the batch is empty
    // afterwards, its old files kept aside until finish() or putBack(). False
    // when a sync or a rename fails. A refused rename puts back the old files
    // of those before it (and removes those that were new) and removes every
    // replacement, so that the batch changes nothing; on a file system that
    // cannot exchange names the earlier renames stay, their old files gone.
    // refusedId() then names it. A failed sync before the renames puts
    // nothing in place; one after them leaves the batch in place, for
    // putBack().
    bool commit();
    // The change is complete: removes the old files of every batch put in
    // place.
    void finish();
    // The change failed: removes every replacement held, then puts back the
    // batches put in place, newest first, each file's old self under its
    // name, and removes the files they made where there were none.
    void putBack();
    // The id of the file whose rename the last commit found refused; -1
    // when none was.
    int refusedId() const { return m_refusedId; }
    // The errno of the call that failed the last commit (a sync or the
    // refused rename), 0 when none failed: a full disk or quota says so.
    int error() const { return m_error; }
    // Removes every replacement held.
    void discard();

private:
    struct Held
    {
        int folder;
        QByteArray folderKey;
        QByteArray temporaryName;
        QByteArray name;
        int id;
        Replaced replaced = Replaced::Refused;
    };

    // Renames every file in, in order; on a refusal, puts back those before
    // it and answers false.
    bool renameAll();
    void release();

    // A file of a batch put in place, until the change ends.
    struct Placed
    {
        QByteArray folderKey;
        QByteArray temporaryName;
        QByteArray name;
        Replaced replaced;
    };

    std::vector<Held> m_files;
    std::vector<Placed> m_placed;
    FolderOpener m_openFolder;
    // The copied folder descriptors by key, and one folder per file system.
    QHash<QByteArray, int> m_folders;
    QHash<quint64, int> m_fileSystems;
    qint64 m_bytes = 0;
    int m_refusedId = -1;
    int m_error = 0;
};

} // namespace Platform
