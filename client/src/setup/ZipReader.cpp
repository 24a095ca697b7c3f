#include "setup/ZipReader.h"

#include "platform/FileCreation.h"
#include "platform/FileTimes.h"
#include "platform/FolderTree.h"
#include "platform/ProcessorCount.h"
#include "platform/ReplacementBatch.h"
#include "setup/ZipCentralDirectory.h"
#include "setup/ZipDecodeAhead.h"
#include "setup/ZipEntryFields.h"
#include "setup/ZipEntryReader.h"
#include "setup/ZipSource.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace {

std::atomic<ZipResult> g_lastResult{Zip::Success};

// What an entry decoded here inflates between two writes: small enough that
// it and the page cache's copy of it stay in the processor's cache (with 256
// KiB the copy read it from memory again).
constexpr qint64 kBufferSize = 131072;
// Held replacements are put in place once this many bytes wait, or files in
// this many folders (the batch keeps a descriptor of each). The disk space
// they take beside the files they replace is within what the unpacking
// checked before it began: the whole archive's unpacked size.
constexpr qint64 kBatchBytes = qint64(1) << 30;
constexpr int kBatchFolders = 256;
// A large entry's bytes go out to the disk in steps of this size while it is
// unpacked.
constexpr qint64 kWritebackStep = qint64(8) << 20;

// Writes an entry's bytes to its replacement and starts writing each step of
// them out to the disk on the way, so that the sync before the renames finds
// little left to write, where it would write the whole batch at once while
// nothing else runs.
class EntryOutput final
{
public:
    explicit EntryOutput(int fd) : m_fd(fd) {}

    bool write(const char *data, qint64 length)
    {
        if (!Platform::writeAll(m_fd, data, length))
            return false;
        m_written += length;
        if (m_written - m_started >= kWritebackStep) {
            Platform::startWriteback(m_fd, m_started, m_written - m_started);
            m_started = m_written;
        }
        return true;
    }

private:
    int m_fd;
    qint64 m_written = 0;
    qint64 m_started = 0;
};

ZipResult record(ZipResult result)
{
    g_lastResult.store(result);
    return result;
}

// Archives made on Windows separate with "\"; here it counts as "/".
QString localPath(QString path)
{
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// Where a target lies: the tree of folders it is reached through, its
// folder in that tree and its own name.
struct TargetPlace
{
    Platform::FolderTree *tree = nullptr;
    // Below "/" rather than below the base folder.
    bool absolute = false;
    QByteArray folder;
    QByteArray name;
    // Names the folder among those of both trees.
    QByteArray folderKey() const;
    // The folder a folder entry makes: the whole path.
    QByteArray wholePath() const { return folder.isEmpty() ? name : folder + '/' + name; }
    bool isFileName() const { return !name.isEmpty() && name != "." && name != ".."; }
};

QByteArray TargetPlace::folderKey() const
{
    return (absolute ? QByteArray("/") : QByteArray("./")) + folder;
}

bool equalIgnoringAsciiCase(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (int i = 0; i < a.size(); ++i) {
        if (fold(a.at(i)) != fold(b.at(i)))
            return false;
    }
    return true;
}

} // namespace

// What a handle points at.
class ZipReader final
{
public:
    explicit ZipReader(const QByteArray &password)
        : m_password(password), m_baseDirectory(QDir::currentPath())
    {
        if (!m_baseDirectory.endsWith(QLatin1Char('/')))
            m_baseDirectory += QLatin1Char('/');
    }
    // A patch whose caller never committed it changes nothing.
    ~ZipReader() { putBackReplacements(); }
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    bool isReader() const { return m_kind == kReaderKind; }
    ZipSource &source() { return m_source; }
    bool openDirectory() { return m_directory.open(); }
    int entryCount() const { return m_directory.entryCount(); }

    void setBaseDirectory(const QString &folder)
    {
        m_baseDirectory = folder;
        if (!m_baseDirectory.endsWith(QLatin1Char('/')))
            m_baseDirectory += QLatin1Char('/');
        m_baseFolders.reset();
    }

    ZipResult getEntry(int index, ZipEntryInfo *entry)
    {
        if (index < -1 || index >= entryCount())
            return Zip::FaultyArguments;
        closeMemoryEntry();
        if (index == -1) {
            *entry = ZipEntryInfo();
            entry->index = entryCount();
            return Zip::Success;
        }
        if (index == m_cachedIndex) {
            *entry = m_cachedEntry;
            return Zip::Success;
        }
        ZipLocalLayout layout;
        if (!m_directory.moveTo(index) || !m_directory.checkLocalHeader(&layout))
            return Zip::Corrupt;
        QByteArray extra(layout.extraLength, Qt::Uninitialized);
        if (!m_source.read(layout.extraPosition, extra.data(), extra.size()))
            return Zip::ReadFailed;
        const ZipCentralRecord &stored = m_directory.current();
        ZipEntryInfo info;
        info.index = index;
        info.name = ZipEntryFields::cleanName(stored.name);
        // What is left of a parent step after the cleaning would lead out of
        // the folder the archive is unpacked into.
        if (ZipEntryFields::hasParentStep(info.name))
            return Zip::Corrupt;
        info.attributes = ZipEntryFields::attributes(stored.versionMadeBy, stored.externalAttributes);
        info.packedSize = qint32(stored.packedSize);
        info.unpackedSize = qint32(stored.unpackedSize);
        // The conversion reads the time zone's rules, a look at
        // /etc/localtime each time; the entries of an archive mostly share
        // one time.
        if (stored.dosDateTime != m_convertedDosTime || m_convertedFileTime == kNotConverted) {
            m_convertedDosTime = stored.dosDateTime;
            m_convertedFileTime = ZipEntryFields::dosTimeToFileTime(stored.dosDateTime);
        }
        info.writeTime = m_convertedFileTime;
        info.accessTime = info.writeTime;
        info.creationTime = info.writeTime;
        ZipEntryFields::applyTimeStamps(extra, &info);
        m_cachedEntry = info;
        m_cachedIndex = index;
        *entry = info;
        return Zip::Success;
    }

    ZipResult findEntry(const QString &name, bool ignoreCase, int *index, ZipEntryInfo *entry)
    {
        closeMemoryEntry();
        const QByteArray wanted = name.toUtf8();
        const int previous = m_directory.currentIndex();
        for (int i = 0; i < entryCount() && m_directory.moveTo(i); ++i) {
            const QByteArray &stored = m_directory.current().name;
            if (ignoreCase ? equalIgnoringAsciiCase(stored, wanted) : stored == wanted) {
                *index = i;
                return getEntry(i, entry);
            }
        }
        *index = -1;
        *entry = ZipEntryInfo();
        entry->index = -1;
        m_directory.moveTo(previous);
        return Zip::NotFound;
    }

    ZipResult unzipToFile(int index, const QString &target)
    {
        ZipEntryInfo info;
        const ZipResult found = prepareExtraction(index, &info);
        if (found != Zip::Success)
            return found;
        const TargetPlace place = placeOf(target);
        m_systemError = 0;
        if (info.attributes & ZipAttribute::Directory)
            return place.tree->open(place.wholePath(), Platform::FolderTree::Access::Make) >= 0
                       ? Zip::Success
                       : failedCall(Zip::CannotOpenFile);
        if (!place.isFileName())
            return Zip::CannotOpenFile;
        const int folder = place.tree->open(place.folder, Platform::FolderTree::Access::Make);
        if (folder < 0)
            return failedCall(Zip::CannotOpenFile);
        // The old file of a name this patch replaced already lies aside
        // under a replacement's name until the patch ends.
        if (!m_replacedNames.contains(place.folderKey() + '/' + place.name))
            place.tree->removeLeftReplacements(folder, place.name);
        // The entry goes to a file of its own and replaces the target only
        // once complete, its CRC right and its data on disk: a failure
        // leaves the old file.
        QByteArray temporary;
        const int fd = Platform::createReplacement(folder, place.name, info.attributes & ZipAttribute::ReadOnly, &temporary);
        if (fd < 0)
            return failedCall(Zip::CannotOpenFile);
        ZipResult result = extractDecodedAhead(index, info, fd);
        if (!Platform::closeFile(fd) && result == Zip::Success)
            result = failedCall(Zip::WriteFailed);
        if (result != Zip::Success) {
            Platform::discardReplacement(folder, temporary);
            return result;
        }
        if (!m_batch.hold(folder, place.folderKey(), temporary, place.name, info.unpackedSize, index))
            return Zip::WriteFailed;
        m_replacedNames.insert(place.folderKey() + '/' + place.name);
        if (!m_holding)
            return commitReplacements();
        if (m_batch.bytes() >= kBatchBytes || m_batch.folderCount() >= kBatchFolders)
            return commitBatch();
        return Zip::Success;
    }

    void holdReplacements() { m_holding = true; }

    // The last batch, and the end of the patch: the old files of every
    // batch go.
    ZipResult commitReplacements()
    {
        const ZipResult result = commitBatch();
        if (result == Zip::Success) {
            m_batch.finish();
            m_replacedNames.clear();
            for (const std::unique_ptr<Platform::FolderTree> *tree : {&m_baseFolders, &m_rootFolders}) {
                if (*tree)
                    (*tree)->keepMadeFolders();
            }
        }
        return result;
    }

    // A failed patch: every batch goes back, newest first, and so do the
    // folders the patch made. Unheld, each entry is a change of its own,
    // complete once unpacked.
    void putBackReplacements()
    {
        m_batch.putBack();
        m_replacedNames.clear();
        for (const std::unique_ptr<Platform::FolderTree> *tree : {&m_baseFolders, &m_rootFolders}) {
            if (*tree && m_holding)
                (*tree)->removeMadeFolders();
            else if (*tree)
                (*tree)->keepMadeFolders();
        }
    }

    int systemError() const { return m_systemError; }

    int refusedEntry() const { return m_batch.refusedId(); }

    // The walk unzipToFile makes, without making anything, and what would
    // fail the entry once there: a link, or anything but a folder where a
    // folder must be, or anything but a regular file (a folder for a folder
    // entry) at the target; a name, or its replacement's, longer than the
    // file system takes; a folder this process cannot write into; a mount
    // point, or a file no rename may replace (immutable or append-only, in
    // such a folder, another user's in a sticky folder), in the file's
    // place. Each refuses it with CannotOpenFile; a file or folder whose
    // write bit makeTargetWritable would have to give, and may not, with
    // WriteFailed.
    ZipResult checkTarget(const QString &target, bool isFolder)
    {
        using Platform::FolderTree;
        const TargetPlace place = placeOf(target);
        if (!isFolder && !place.isFileName())
            return Zip::CannotOpenFile;
        if (isFolder) {
            const int whole = place.tree->open(place.wholePath(), FolderTree::Access::Look);
            if (whole < 0 && errno != ENOENT)
                return Zip::CannotOpenFile;
            if (whole >= 0) {
                // Looked at before the next open, which may close it.
                const bool wholeWritable = place.tree->factsOf(whole).mayGiveOwnerWrite;
                const int parent = place.tree->open(place.folder, FolderTree::Access::Look);
                return wholeWritable && (parent < 0 || place.tree->factsOf(parent).mayGiveOwnerWrite)
                           ? Zip::Success
                           : Zip::WriteFailed;
            }
        }
        const int folder = place.tree->open(place.folder, FolderTree::Access::Look);
        if (folder < 0)
            return errno == ENOENT ? checkNewFolders(place, isFolder) : Zip::CannotOpenFile;
        const FolderTree::Target existing = FolderTree::look(folder, place.name);
        if (!isFolder && existing.kind != FolderTree::Kind::Missing && existing.kind != FolderTree::Kind::File)
            return Zip::CannotOpenFile;
        const FolderTree::FolderFacts &facts = place.tree->factsOf(folder);
        if (!existing.mayGiveOwnerWrite || !facts.mayGiveOwnerWrite)
            return Zip::WriteFailed;
        const int nameLength = isFolder ? place.name.size() : Platform::replacementNameLength(place.name);
        if (nameLength > facts.longestName || !facts.writable || (!isFolder && !isReplaceable(existing, facts)))
            return Zip::CannotOpenFile;
        return Zip::Success;
    }

    ZipResult makeTargetWritable(const QString &target)
    {
        const TargetPlace place = placeOf(target);
        const int folder = place.tree->open(place.folder, Platform::FolderTree::Access::Look);
        if (folder >= 0)
            return Platform::FolderTree::giveOwnerWrite(folder, place.name) && place.tree->giveFolderOwnerWrite(folder)
                       ? Zip::Success
                       : Zip::WriteFailed;
        const int nearest = place.tree->openNearest(place.folder);
        return nearest < 0 || place.tree->giveFolderOwnerWrite(nearest) ? Zip::Success : Zip::WriteFailed;
    }

    ZipResult checkEntries(int *badIndex, quint64 *unpackedTotal)
    {
        closeMemoryEntry();
        struct Span
        {
            qint64 begin;
            qint64 end;
            int index;
        };
        std::vector<Span> spans;
        spans.reserve(size_t(entryCount()));
        quint64 total = 0;
        for (int i = 0; i < entryCount(); ++i) {
            ZipLocalLayout layout;
            if (!m_directory.moveTo(i) || !m_directory.checkLocalHeader(&layout)) {
                *badIndex = i;
                return Zip::Corrupt;
            }
            const ZipCentralRecord &record = m_directory.current();
            // What is left of a parent step after the cleaning would lead
            // out of the folder the archive is unpacked into.
            if (ZipEntryFields::hasParentStep(ZipEntryFields::cleanName(record.name))) {
                *badIndex = i;
                return Zip::Corrupt;
            }
            spans.push_back({m_directory.absolute(record.localHeaderOffset),
                             layout.dataPosition + qint64(record.packedSize), i});
            total += record.unpackedSize;
        }
        // Entries that share bytes would unpack the same data again and
        // again, beyond anything the archive's size suggests.
        std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
            return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
        });
        for (size_t i = 1; i < spans.size(); ++i) {
            if (spans[i].begin < spans[i - 1].end) {
                *badIndex = qMax(spans[i].index, spans[i - 1].index);
                return Zip::Corrupt;
            }
        }
        *unpackedTotal = total;
        return Zip::Success;
    }

    ZipResult unzipToHandle(int index, int fd)
    {
        ZipEntryInfo info;
        const ZipResult found = prepareExtraction(index, &info);
        if (found != Zip::Success || (info.attributes & ZipAttribute::Directory))
            return found;
        return extract(info, fd);
    }

    ZipResult unzipToMemory(int index, char *buffer, quint32 length)
    {
        if (index < 0 || index >= entryCount())
            return Zip::FaultyArguments;
        if (index != m_memoryIndex) {
            closeMemoryEntry();
            if (!m_directory.moveTo(index))
                return Zip::Corrupt;
            m_memoryIndex = index;
            m_memoryEntry = openEntry();
        }
        ZipEntryReader::Status status = ZipEntryReader::Status::Failed;
        const qint64 delivered = m_memoryEntry ? m_memoryEntry->read(buffer, length, &status) : 0;
        if (delivered > 0 && status != ZipEntryReader::Status::Failed)
            return status == ZipEntryReader::Status::End ? Zip::Success : Zip::MoreData;
        closeMemoryEntry();
        switch (status) {
        case ZipEntryReader::Status::End:
            return Zip::Success;
        case ZipEntryReader::Status::WrongPassword:
            return Zip::PasswordRequired;
        default:
            return Zip::FlateError;
        }
    }

    void closeMemoryEntry()
    {
        m_memoryEntry.reset();
        m_memoryIndex = -1;
    }

private:
    static constexpr quint32 kReaderKind = 0x5a52444b;

    // Puts the held batch in place, its old files kept aside; a batch that
    // fails puts back every batch of the patch.
    ZipResult commitBatch()
    {
        if (m_batch.commit())
            return Zip::Success;
        m_systemError = m_batch.error();
        putBackReplacements();
        return Zip::WriteFailed;
    }

    // A call of the system that failed the entry: its error number is kept
    // for systemError() before anything else can change it.
    ZipResult failedCall(ZipResult result)
    {
        m_systemError = errno;
        return result;
    }

    // The folder a batch's key names (TargetPlace::folderKey), walked to
    // again without following a link.
    int openPlacedFolder(const QByteArray &folderKey)
    {
        const bool absolute = folderKey.startsWith('/');
        const std::unique_ptr<Platform::FolderTree> &tree = absolute ? m_rootFolders : m_baseFolders;
        if (!tree)
            return -1;
        return tree->open(folderKey.mid(absolute ? 1 : 2), Platform::FolderTree::Access::Look);
    }

    ZipResult prepareExtraction(int index, ZipEntryInfo *info)
    {
        closeMemoryEntry();
        if (index < 0 || index >= entryCount())
            return Zip::FaultyArguments;
        if (!m_directory.moveTo(index))
            return Zip::Corrupt;
        return getEntry(index, info);
    }

    // Relative targets lie below the base folder, absolute ones below "/";
    // either way no link on the way is followed.
    TargetPlace placeOf(const QString &target)
    {
        const QByteArray path = QFile::encodeName(localPath(target));
        const int cut = path.lastIndexOf('/');
        TargetPlace place;
        place.name = path.mid(cut + 1);
        place.folder = cut > 0 ? path.left(cut) : QByteArray();
        place.absolute = path.startsWith('/');
        if (place.absolute) {
            if (!m_rootFolders)
                m_rootFolders = std::make_unique<Platform::FolderTree>(QStringLiteral("/"));
            place.tree = m_rootFolders.get();
        } else {
            if (!m_baseFolders)
                m_baseFolders = std::make_unique<Platform::FolderTree>(m_baseDirectory);
            place.tree = m_baseFolders.get();
        }
        return place;
    }

    // Whether a rename can put a new file at the target's name and remove
    // its temporary name: not over a mount point or an immutable or
    // append-only file, not in an append-only or immutable folder, and in a
    // sticky folder only over a file of this user's, unless the process may
    // override the sticky bit.
    static bool isReplaceable(const Platform::FolderTree::Target &existing,
                              const Platform::FolderTree::FolderFacts &facts)
    {
        const bool othersFile = existing.kind == Platform::FolderTree::Kind::File && !existing.ours;
        return !existing.mountPoint && !existing.fixed && facts.renamesFiles
               && !(othersFile && !facts.replacesOthersFiles);
    }

    // checkTarget for a target whose folder is still to be made: the nearest
    // folder that exists must be writable and take the new names.
    ZipResult checkNewFolders(const TargetPlace &place, bool isFolder)
    {
        QByteArrayList missing;
        const int nearest = place.tree->openNearest(place.folder, &missing);
        // Not even the destination exists: the unpacking makes it.
        if (nearest < 0)
            return Zip::Success;
        const Platform::FolderTree::FolderFacts &facts = place.tree->factsOf(nearest);
        if (!facts.mayGiveOwnerWrite)
            return Zip::WriteFailed;
        for (const QByteArray &step : qAsConst(missing)) {
            if (step.size() > facts.longestName)
                return Zip::CannotOpenFile;
        }
        const int nameLength = isFolder ? place.name.size() : Platform::replacementNameLength(place.name);
        return nameLength <= facts.longestName && facts.writable ? Zip::Success : Zip::CannotOpenFile;
    }

    // The current entry opened for its data; null when its local header is
    // unreadable or differs from the central record.
    std::unique_ptr<ZipEntryReader> openEntry()
    {
        ZipLocalLayout layout;
        if (!m_directory.checkLocalHeader(&layout))
            return nullptr;
        return std::make_unique<ZipEntryReader>(m_source, m_directory.current(), layout.dataPosition, m_password);
    }

    // The current entry opened for extraction, in the one reader that every
    // extraction of the handle reuses; null as openEntry.
    ZipEntryReader *openExtractionEntry()
    {
        ZipLocalLayout layout;
        if (!m_directory.checkLocalHeader(&layout))
            return nullptr;
        if (m_extractionEntry)
            m_extractionEntry->restart(m_directory.current(), layout.dataPosition);
        else
            m_extractionEntry = std::make_unique<ZipEntryReader>(m_source, m_directory.current(), layout.dataPosition, m_password);
        return m_extractionEntry.get();
    }

    // As extract, with the data decoded on the decoding thread, which goes
    // on with the entries behind this one meanwhile; it starts at the first
    // entry asked for and again when one before its place is asked for. A
    // large entry, which the decoding does not take, is decoded here; so is
    // every entry of a process held to one processor, where the thread could
    // only take turns with the writer, at the cost of a switch per turn.
    ZipResult extractDecodedAhead(int index, const ZipEntryInfo &info, int fd)
    {
        if (m_processors == 0)
            m_processors = Platform::usableProcessorCount();
        if (m_processors < 2 || m_directory.current().unpackedSize >= ZipDecodeAhead::kLargeEntry) {
            m_decodeAhead.reset();
            return extract(info, fd);
        }
        if (!m_decodeAhead || index < m_decodedNext) {
            m_decodeAhead.reset();
            m_decodeAhead = std::make_unique<ZipDecodeAhead>(m_source, m_password, index);
        }
        for (;;) {
            std::optional<ZipDecodeAhead::Piece> piece = m_decodeAhead->take();
            // Ended before this entry or past it: this entry is decoded here.
            if (!piece || piece->index > index) {
                m_decodeAhead.reset();
                return extract(info, fd);
            }
            m_decodedNext = piece->index + 1;
            // Entries the caller passed over.
            if (piece->index < index) {
                m_decodeAhead->giveBack(std::move(*piece));
                continue;
            }
            const bool written = piece->length == 0 || Platform::writeAll(fd, piece->bytes.constData(), piece->length);
            if (!written)
                failedCall(Zip::WriteFailed);
            // The decoding checked the CRC as it inflated, while the bytes
            // were still in the processor's cache.
            const ZipResult result = piece->result;
            m_decodeAhead->giveBack(std::move(*piece));
            if (!written || result != Zip::MoreData) {
                // The decoding stops at a failure; so does a writer that
                // failed, and the next entry asked for starts it again.
                if (!written || result != Zip::Success)
                    m_decodeAhead.reset();
                if (!written)
                    return Zip::WriteFailed;
                if (result == Zip::Success)
                    Platform::setFileTimes(fd, info.accessTime, info.writeTime);
                return result;
            }
        }
    }

    ZipResult extract(const ZipEntryInfo &info, int fd)
    {
        ZipEntryReader *const entry = openExtractionEntry();
        if (!entry)
            return Zip::FlateError;
        if (m_buffer.isEmpty())
            m_buffer.resize(kBufferSize);
        EntryOutput output(fd);
        for (;;) {
            ZipEntryReader::Status status;
            const qint64 delivered = entry->read(m_buffer.data(), m_buffer.size(), &status);
            if (status == ZipEntryReader::Status::WrongPassword)
                return Zip::PasswordRequired;
            if (status == ZipEntryReader::Status::Failed)
                return Zip::FlateError;
            if (delivered > 0 && !output.write(m_buffer.constData(), delivered))
                return failedCall(Zip::WriteFailed);
            if (status == ZipEntryReader::Status::End) {
                // Times that cannot be set do not fail the entry.
                Platform::setFileTimes(fd, info.accessTime, info.writeTime);
                return Zip::Success;
            }
            if (delivered == 0)
                return Zip::FlateError;
        }
    }

    quint32 m_kind = kReaderKind;
    ZipSource m_source;
    ZipCentralDirectory m_directory{m_source};
    QByteArray m_password;
    QString m_baseDirectory;
    // The folders written into, each opened once per handle.
    std::unique_ptr<Platform::FolderTree> m_baseFolders;
    std::unique_ptr<Platform::FolderTree> m_rootFolders;
    // Files written complete and not yet renamed in, and the old files of
    // the batches put in place; unless the caller asked to hold them, each
    // is put in place at once. It reopens folders through the trees above,
    // which outlive it.
    Platform::ReplacementBatch m_batch{[this](const QByteArray &key) { return openPlacedFolder(key); }};
    bool m_holding = false;
    // Each target put in place or held, by folder key and name, until the
    // patch ends.
    QSet<QByteArray> m_replacedNames;
    // errno of the last entry's failed call, 0 when none failed.
    int m_systemError = 0;
    int m_memoryIndex = -1;
    std::unique_ptr<ZipEntryReader> m_memoryEntry;
    std::unique_ptr<ZipEntryReader> m_extractionEntry;
    std::unique_ptr<ZipDecodeAhead> m_decodeAhead;
    // The processors this handle's extractions may use, once asked.
    int m_processors = 0;
    // The entry behind the last one taken from the decoding thread.
    int m_decodedNext = 0;
    ZipEntryInfo m_cachedEntry;
    int m_cachedIndex = -1;
    static constexpr quint64 kNotConverted = ~quint64(0);
    quint32 m_convertedDosTime = 0;
    quint64 m_convertedFileTime = kNotConverted;
    QByteArray m_buffer;
};

namespace Zip {

namespace {

// Null when the handle is no reader's; `result` then says why.
ZipReader *reader(ZipHandle handle, ZipResult *result)
{
    if (!handle)
        *result = FaultyArguments;
    else if (!handle->isReader())
        *result = NotReaderHandle;
    else
        return handle;
    return nullptr;
}

template<typename OpenSource>
ZipHandle open(const QByteArray &password, OpenSource openSource)
{
    auto handle = std::make_unique<ZipReader>(password);
    ZipResult result = openSource(handle->source());
    if (result == Success && !handle->openDirectory())
        result = CannotOpenFile;
    record(result);
    return result == Success ? handle.release() : nullptr;
}

const char *message(ZipResult code)
{
    switch (code) {
    case 0x0: return "Success";
    case 0x100: return "Culdn't duplicate handle";
    case 0x200: return "Couldn't create/open file";
    case 0x300: return "Failed to allocate memory";
    case 0x400: return "Error writing to file";
    case 0x500: return "File not found in the zipfile";
    case 0x600: return "Still more data to unzip";
    case 0x700: return "Zipfile is corrupt or not a zipfile";
    case 0x800: return "Error reading file";
    case 0x1000: return "Correct password required";
    case 0x10000: return "Caller: faulty arguments";
    case 0x20000: return "Caller: can only get memory of a memory zipfile";
    case 0x30000: return "Caller: not enough space allocated for memory zipfile";
    case 0x40000: return "Caller: there was a previous error";
    case 0x50000: return "Caller: additions to the zip have already been ended";
    case 0x60000: return "Zip-bug: the anticipated size turned out wrong";
    case 0x70000: return "Caller: the file had already been partially unzipped";
    case 0x80000: return "Caller: mixing creation and opening of zip";
    case 0x1000000: return "Zip-bug: internal initialisation not completed";
    case 0x2000000: return "Zip-bug: trying to seek the unseekable";
    case 0x4000000: return "Zip-bug: tried to change mind, but not allowed";
    case 0x5000000: return "Zip-bug: an internal error during flation";
    default: return "unknown zip result code";
    }
}

} // namespace

ZipHandle openFile(const QString &path, const QByteArray &password)
{
    return open(password, [&path](ZipSource &source) { return source.openFile(path); });
}

ZipHandle openHandle(int fd, const QByteArray &password)
{
    return open(password, [fd](ZipSource &source) { return source.openHandle(fd); });
}

ZipHandle openMemory(const void *data, qint64 length, const QByteArray &password)
{
    if ((!data && length != 0) || length < 0) {
        record(FaultyArguments);
        return nullptr;
    }
    return open(password, [data, length](ZipSource &source) {
        source.openMemory(static_cast<const char *>(data), length);
        return Success;
    });
}

ZipResult setBaseDirectory(ZipHandle handle, const QString &folder)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        zip->setBaseDirectory(folder);
    return record(result);
}

ZipResult getEntry(ZipHandle handle, int index, ZipEntryInfo *entry)
{
    if (entry) {
        entry->index = 0;
        entry->name.clear();
        entry->unpackedSize = 0;
    }
    ZipResult result = FaultyArguments;
    if (ZipReader *zip = reader(handle, &result); zip && entry)
        result = zip->getEntry(index, entry);
    return record(result);
}

ZipResult findEntry(ZipHandle handle, const QString &name, bool ignoreCase, int *index, ZipEntryInfo *entry)
{
    ZipResult result = FaultyArguments;
    if (ZipReader *zip = reader(handle, &result); zip && index && entry)
        result = zip->findEntry(name, ignoreCase, index, entry);
    return record(result);
}

ZipResult unzipToFile(ZipHandle handle, int index, const QString &target)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        result = zip->unzipToFile(index, target);
    return record(result);
}

ZipResult holdReplacements(ZipHandle handle)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        zip->holdReplacements();
    return record(result);
}

ZipResult commitReplacements(ZipHandle handle)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        result = zip->commitReplacements();
    return record(result);
}

ZipResult putBackReplacements(ZipHandle handle)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        zip->putBackReplacements();
    return record(result);
}

ZipResult systemError(ZipHandle handle, int *error)
{
    ZipResult result = Success;
    ZipReader *const zip = reader(handle, &result);
    if (zip && error)
        *error = zip->systemError();
    else if (zip)
        result = FaultyArguments;
    return record(result);
}

ZipResult refusedEntry(ZipHandle handle, int *index)
{
    ZipResult result = Success;
    ZipReader *const zip = reader(handle, &result);
    if (zip && index)
        *index = zip->refusedEntry();
    else if (zip)
        result = FaultyArguments;
    return record(result);
}

ZipResult checkEntries(ZipHandle handle, int *badIndex, quint64 *unpackedTotal)
{
    ZipResult result = FaultyArguments;
    if (ZipReader *zip = reader(handle, &result); zip && badIndex && unpackedTotal)
        result = zip->checkEntries(badIndex, unpackedTotal);
    return record(result);
}

ZipResult checkTarget(ZipHandle handle, const QString &target, bool isFolder)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        result = zip->checkTarget(target, isFolder);
    return record(result);
}

ZipResult makeTargetWritable(ZipHandle handle, const QString &target)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        result = zip->makeTargetWritable(target);
    return record(result);
}

ZipResult unzipToHandle(ZipHandle handle, int index, int fd)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        result = zip->unzipToHandle(index, fd);
    return record(result);
}

ZipResult unzipToMemory(ZipHandle handle, int index, void *buffer, quint32 length)
{
    ZipResult result = FaultyArguments;
    if (ZipReader *zip = reader(handle, &result); zip && (buffer || length == 0))
        result = zip->unzipToMemory(index, static_cast<char *>(buffer), length);
    return record(result);
}

ZipResult close(ZipHandle handle)
{
    ZipResult result = Success;
    if (ZipReader *zip = reader(handle, &result))
        delete zip;
    return record(result);
}

int formatResult(ZipResult code, QChar *buffer, int capacity)
{
    const QString text = QString::fromLatin1(message(code == LastResult ? g_lastResult.load() : code));
    if (buffer && capacity > 0) {
        const int copied = qMin(text.size(), capacity - 1);
        std::copy(text.constBegin(), text.constBegin() + copied, buffer);
        buffer[copied] = QChar();
    }
    return text.size();
}

bool isReaderHandle(ZipHandle handle)
{
    return handle && handle->isReader();
}

ZipResult lastResult()
{
    return g_lastResult.load();
}

} // namespace Zip
