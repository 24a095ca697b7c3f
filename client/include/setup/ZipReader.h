#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class ZipReader;

// The client's own reader of ZIP archives (single disk, stored and deflated
// entries, traditional encryption, "UT" time stamps; no ZIP64, no writing).
// It is a set of free operations around an opaque handle: each returns a
// result code instead of throwing and records it as the process-wide last
// result. A handle is used by one thread at a time.
using ZipResult = quint32;
using ZipHandle = ZipReader *;

namespace Zip {

constexpr ZipResult Success = 0x0;
// Only as an argument of formatResult: the last result.
constexpr ZipResult LastResult = 0x1;
constexpr ZipResult CannotOpenFile = 0x200;
constexpr ZipResult WriteFailed = 0x400;
constexpr ZipResult NotFound = 0x500;
constexpr ZipResult MoreData = 0x600;
constexpr ZipResult Corrupt = 0x700;
constexpr ZipResult ReadFailed = 0x800;
constexpr ZipResult PasswordRequired = 0x1000;
constexpr ZipResult FaultyArguments = 0x10000;
constexpr ZipResult NotReaderHandle = 0x80000;
constexpr ZipResult Unseekable = 0x2000000;
constexpr ZipResult FlateError = 0x5000000;

} // namespace Zip

// Windows file-attribute bits, as the entries carry them.
namespace ZipAttribute {

constexpr quint32 ReadOnly = 0x01;
constexpr quint32 Hidden = 0x02;
constexpr quint32 System = 0x04;
constexpr quint32 Directory = 0x10;
constexpr quint32 Archive = 0x20;

} // namespace ZipAttribute

struct ZipEntryInfo
{
    // The entry's number, or the entry count when index -1 was asked for.
    qint32 index = 0;
    // The path inside the archive, cleaned of drive prefixes, leading
    // separators and parent steps, with the separators as stored.
    QString name;
    quint32 attributes = 0;
    // Windows file times: UTC, 100-ns units since 1601-01-01; 0 when unknown.
    quint64 accessTime = 0;
    quint64 creationTime = 0;
    quint64 writeTime = 0;
    qint32 packedSize = 0;
    qint32 unpackedSize = 0;
};

namespace Zip {

// Opens an archive by file name, on a descriptor (read from its current
// position on, never closed by the reader) or in memory (not copied; it must
// outlive the handle). A null password means none. On failure: null, with
// the last result saying why.
ZipHandle openFile(const QString &path, const QByteArray &password = QByteArray());
ZipHandle openHandle(int fd, const QByteArray &password = QByteArray());
ZipHandle openMemory(const void *data, qint64 length, const QByteArray &password = QByteArray());

// The folder below which relative targets are placed; at open it is the
// current folder.
ZipResult setBaseDirectory(ZipHandle handle, const QString &folder);
// Index -1 fills only `index`, with the entry count.
ZipResult getEntry(ZipHandle handle, int index, ZipEntryInfo *entry);
// Looks the stored (uncleaned) name up; ignoreCase folds ASCII letters only.
ZipResult findEntry(ZipHandle handle, const QString &name, bool ignoreCase, int *index, ZipEntryInfo *entry);
// Extracts the entry to the target path (relative targets below the base
// folder, absolute ones below "/", "\" read as "/"), with its folders,
// attributes and times. Every folder on the way is opened without following
// a symbolic link (CannotOpenFile when one stands there), once per handle.
// The data goes to a new file beside the target, renamed over it only when
// the entry is complete, its CRC right and its data synced to disk; on
// failure the target stays as it was. Meanwhile a thread of the handle's own decodes the entries behind this
// one (at most 512 KiB ahead), so that extracting in index order overlaps the
// inflating of the next entry with the writing of this one; it ends with the
// handle.
ZipResult unzipToFile(ZipHandle handle, int index, const QString &target);
// From now on unzipToFile leaves each complete file beside its target and
// the renames wait: files are synced and renamed in batches (one sync per
// file system before a batch's renames, one after), each batch once it holds
// 1 GiB or files in 256 folders, and the rest at commitReplacements. The old
// files of the batches put in place stay aside, under their replacements'
// names, until the patch ends. A batch that fails (WriteFailed from
// unzipToFile) puts back every batch as putBackReplacements does. What is
// still held or put in place when the handle closes is put back likewise.
ZipResult holdReplacements(ZipHandle handle);
// Syncs and renames every held file in the order extracted, then removes the
// old files of every batch; WriteFailed when a sync or a rename fails, with
// every batch put back. refusedEntry names a refused rename.
ZipResult commitReplacements(ZipHandle handle);
// Ends a patch that failed: removes every held file, puts back the batches
// put in place, newest first (each old file under its name, the files made
// where there were none removed), and removes the empty folders the handle
// made.
ZipResult putBackReplacements(ZipHandle handle);
// The system's error number (errno) of the call that failed the last
// unzipToFile, ENOSPC for one; 0 when no call of the system failed it.
ZipResult systemError(ZipHandle handle, int *error);
// The index of the entry whose rename the last batch found refused, by
// unzipToFile or commitReplacements; -1 when none was (a batch put in
// place, or a failed sync).
ZipResult refusedEntry(ZipHandle handle, int *index);
// Checks every entry before anything is unpacked: Corrupt, with `badIndex`
// naming the entry, when a local header is unreadable or differs from its
// central record (name included), when a cleaned name still holds a parent
// step, or when two entries' bytes (local header and data) overlap. On
// success `unpackedTotal` is the sum of the declared unpacked sizes.
ZipResult checkEntries(ZipHandle handle, int *badIndex, quint64 *unpackedTotal);
// Walks to the target as unzipToFile would, making and writing nothing:
// CannotOpenFile when a link or anything but a folder stands where a folder
// must, anything but a regular file (for a folder entry: a folder) or a mount
// point at the target itself, a file target that no rename may replace (an
// immutable or append-only file or folder, another user's file in a sticky
// folder this process may not override), a name (or its replacement's, 14
// bytes longer) exceeds the file system's limit, or the folder written into
// (the nearest existing one for a new folder) cannot be written by this
// process even with its owner's write bit; WriteFailed when makeTargetWritable would have
// to give a write bit that this process may not give. What is missing
// passes.
ZipResult checkTarget(ZipHandle handle, const QString &target, bool isFolder);
// Gives the owner's write bit to the target, when it is a file or folder
// without one, and to the nearest existing folder on its way, never through
// a link; WriteFailed when the system refuses.
ZipResult makeTargetWritable(ZipHandle handle, const QString &target);
// As unzipToFile, writing to the caller's descriptor, which stays open.
ZipResult unzipToHandle(ZipHandle handle, int index, int fd);
// Delivers the next piece of the entry into the buffer: MoreData while the
// entry goes on, Success with its last piece.
ZipResult unzipToMemory(ZipHandle handle, int index, void *buffer, quint32 length);
ZipResult close(ZipHandle handle);

// Copies the code's message (LastResult: the last result's) into the buffer,
// cut to capacity - 1 and zero-terminated; returns the message's full length.
int formatResult(ZipResult code, QChar *buffer, int capacity);
bool isReaderHandle(ZipHandle handle);
ZipResult lastResult();

} // namespace Zip
