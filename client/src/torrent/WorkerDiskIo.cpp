#include "torrent/WorkerDiskIo.h"

#include "platform/FileAccess.h"
#include "platform/FileBelowFolder.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <tuple>
#include <utility>

namespace {

constexpr int kBlockBytes = 16 * 1024;
// What a hash reads at a time: a few blocks, below the size from which the
// heap maps a block of its own.
constexpr int kHashReadBytes = 4 * kBlockBytes;

// A call the back-end makes later on the network thread, forwarded to a
// handler that stays in its job: the job is disposed of on the network
// thread after the back-end's completions (see run()).
template <typename... Arguments>
std::function<void(Arguments...)> forwardTo(std::function<void(Arguments...)> &handler)
{
    return [&handler](Arguments... arguments) { handler(std::forward<Arguments>(arguments)...); };
}

// The storage error of a job that threw, as libtorrent's own disk thread
// reports one.
lt::storage_error errorOf(std::exception_ptr thrown)
{
    lt::storage_error error;
    error.operation = lt::operation_t::exception;
    try {
        std::rethrow_exception(std::move(thrown));
    } catch (const boost::system::system_error &failure) {
        error.ec = failure.code();
    } catch (const std::system_error &failure) {
        error.ec = lt::error_code(failure.code().value(), boost::system::generic_category());
    } catch (const std::bad_alloc &) {
        error.ec = lt::errors::no_memory;
    } catch (...) {
        error.ec = boost::asio::error::fault;
    }
    return error;
}

class ChangedFileCategory final : public boost::system::error_category
{
public:
    const char *name() const noexcept override { return "written file"; }
    std::string message(int) const override
    {
        return "removed, replaced or cut short by another program since it was written";
    }
};

// The buffers of reads made here, freed by whoever holds one last: a peer
// connection may outlive the disk thread.
class ReadBuffers final : public lt::buffer_allocator_interface
{
public:
    void free_disk_buffer(char *buffer) override { delete[] buffer; }
};

lt::buffer_allocator_interface &readBuffers()
{
    static ReadBuffers buffers;
    return buffers;
}

} // namespace

const boost::system::error_category &WorkerDiskIo::changedFileCategory()
{
    static const ChangedFileCategory category;
    return category;
}

std::unique_ptr<lt::disk_interface> WorkerDiskIo::create(lt::io_context &ios, const lt::settings_interface &settings,
                                                         lt::counters &counters)
{
    return std::make_unique<WorkerDiskIo>(ios, settings, counters);
}

WorkerDiskIo::WorkerDiskIo(lt::io_context &ios, const lt::settings_interface &settings, lt::counters &counters,
                           const BackEndConstructor &backEnd)
    : m_ios(ios),
      m_settings(settings),
      m_networkWork(boost::asio::make_work_guard(ios)),
      m_completions(std::make_unique<lt::io_context>()),
      m_completionsWork(boost::asio::make_work_guard(*m_completions)),
      m_backEnd(backEnd(*m_completions, settings, counters)),
      m_hashThreads(std::make_unique<TaskThreads>()),
      m_worker([this] { run(); })
{
}

WorkerDiskIo::~WorkerDiskIo()
{
    abort(true);
    // Completions no network thread will run (it ended before them) are
    // destroyed first, while what they refer to lives: the back-end's
    // buffers, and this queue, into which a torrent they free pushes the
    // release of its storage.
    m_completionsWork.reset();
    m_completions.reset();
    // Jobs queued since never run; dropping one may queue another.
    for (;;) {
        std::deque<Job> left;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            left.swap(m_jobs);
        }
        if (left.empty())
            break;
    }
    m_networkWork.reset();
    // The back-end's storages go before the back-end itself.
    m_backEndStorages.clear();
    m_backEnd.reset();
}

template <typename Handler, typename... Arguments>
void WorkerDiskIo::answer(Handler handler, Arguments... arguments)
{
    lt::post(*m_completions, [handler = std::move(handler),
                              arguments = std::make_tuple(std::move(arguments)...)]() mutable {
        std::apply(handler, std::move(arguments));
    });
}

lt::storage_holder WorkerDiskIo::new_torrent(const lt::storage_params &params, const std::shared_ptr<void> &)
{
    lt::storage_index_t storage;
    if (m_freeStorages.empty()) {
        storage = lt::storage_index_t(m_nextStorage++);
    } else {
        storage = m_freeStorages.back();
        m_freeStorages.pop_back();
    }
    // The parameters refer to the torrent's own members: the path and the
    // priorities are copied; the file lists live as long as the torrent,
    // whose storage goes only after its stop job has run here.
    const lt::file_storage *files = &params.files;
    const lt::file_storage *mappedFiles = params.mapped_files;
    enqueue([this, storage, files, mappedFiles, path = params.path, mode = params.mode,
             priorities = params.priorities,
             infoHash = params.info_hash](lt::disk_interface *backEnd, const lt::storage_error &) {
        // Without one, the torrent's jobs find no storage and fail.
        if (!backEnd)
            return;
        const lt::storage_params copy(*files, mappedFiles, path, mode, priorities, infoHash);
        m_backEndStorages[storage] = backEnd->new_torrent(copy, {});
        m_written[storage] = WrittenFiles{mappedFiles ? mappedFiles : files, path, {}};
    });
    return lt::storage_holder(storage, *this);
}

void WorkerDiskIo::remove_torrent(lt::storage_index_t storage)
{
    // Queued after the storage's last job, so its index is free again only
    // for jobs that run after the removal.
    enqueue([this, storage](lt::disk_interface *, const lt::storage_error &) {
        m_backEndStorages.erase(storage);
        m_written.erase(storage);
    });
    m_freeStorages.push_back(storage);
}

lt::storage_index_t WorkerDiskIo::backEndStorage(lt::storage_index_t storage) const
{
    return m_backEndStorages.at(storage);
}

namespace {

lt::storage_error fileError(lt::file_index_t file, lt::operation_t operation, int errorNumber)
{
    lt::storage_error error;
    error.ec = lt::error_code(errorNumber, boost::system::generic_category());
    error.file(file);
    error.operation = operation;
    return error;
}

// A job for a storage the worker does not hold (its torrent failed to join).
lt::storage_error unknownStorage(lt::operation_t operation)
{
    lt::storage_error error;
    error.ec = boost::asio::error::bad_descriptor;
    error.operation = operation;
    return error;
}

lt::storage_error changedError(lt::file_index_t file)
{
    lt::storage_error error;
    error.ec = lt::error_code(1, WorkerDiskIo::changedFileCategory());
    error.file(file);
    error.operation = lt::operation_t::file_stat;
    return error;
}

} // namespace

WorkerDiskIo::KeptFile::KeptFile(int fd, int folder, std::string name, const Platform::FileIdentity &identity)
    : fd(fd), folder(folder), name(std::move(name)), identity(identity)
{
}

WorkerDiskIo::KeptFile::~KeptFile()
{
    Platform::closeDescriptor(fd);
    Platform::closeDescriptor(folder);
}

int WorkerDiskIo::openPayloadFile(const std::string &savePath, const std::string &path, lt::file_index_t file,
                                  const Platform::FileIdentity *left, bool create, lt::storage_error &error,
                                  Platform::FileIdentity *opened, int *folder)
{
    Platform::FileIdentity identity;
    // A file written here before is never made anew: one removed since is
    // a change, not a gap to fill with the next pieces.
    const int fd = Platform::openFileBelow(savePath, path, create && !left, &identity, folder);
    if (fd < 0) {
        const int failure = errno;
        error = left && failure == ENOENT ? changedError(file) : fileError(file, lt::operation_t::file_open, failure);
        return -1;
    }
    if (left && !(identity.sameFile(*left) && identity.size >= left->size)) {
        Platform::closeDescriptor(fd);
        if (folder)
            Platform::closeDescriptor(*folder);
        error = changedError(file);
        return -1;
    }
    if (opened)
        *opened = identity;
    return fd;
}

namespace {

// The file a write here left, if any.
const Platform::FileIdentity *leftBy(const std::map<lt::file_index_t, Platform::FileIdentity> &left,
                                     lt::file_index_t file)
{
    const auto found = left.find(file);
    return found == left.end() ? nullptr : &found->second;
}

} // namespace

std::shared_ptr<WorkerDiskIo::KeptFile> WorkerDiskIo::keptFile(WrittenFiles &written, lt::file_index_t file)
{
    const auto kept = written.kept.find(file);
    if (kept == written.kept.end())
        return nullptr;
    // One look at the name in the folder kept open: another program may
    // have removed, replaced, linked or cut the file since the last write.
    KeptFile &open = *kept->second;
    const Platform::FileIdentity now = Platform::identityAt(open.folder, open.name);
    if (now.regular && now.names == 1 && now.sameFile(open.identity) && now.size >= open.identity.size) {
        open.identity.size = now.size;
        return kept->second;
    }
    // The full open tells what changed, as for a file not kept.
    written.kept.erase(kept);
    return nullptr;
}

WorkerDiskIo::KeptFile *WorkerDiskIo::writableFile(WrittenFiles &written, lt::file_index_t file,
                                                   lt::storage_error &error)
{
    if (const std::shared_ptr<KeptFile> kept = keptFile(written, file))
        return kept.get();
    // A torrent of many files keeps a few: descriptors are a bounded resource.
    if (written.kept.size() >= kKeptFilesPerTorrent)
        written.kept.erase(written.kept.begin());
    Platform::FileIdentity opened;
    int folder = -1;
    const std::string path = written.files->file_path(file);
    const int fd =
        openPayloadFile(written.savePath, path, file, leftBy(written.left, file), true, error, &opened, &folder);
    if (fd < 0)
        return nullptr;
    const std::size_t cut = path.find_last_of('/');
    auto open = std::make_shared<KeptFile>(fd, folder, cut == std::string::npos ? path : path.substr(cut + 1), opened);
    return (written.kept[file] = std::move(open)).get();
}

namespace {

// Reads part of a payload file from a descriptor opened and checked as for
// a write, whose file holds `size` bytes.
lt::storage_error readFilePart(int fd, long long size, lt::file_index_t file, std::int64_t offset,
                               std::int64_t length, char *into)
{
    lt::storage_error error;
    errno = 0;
    if (offset + length <= size && Platform::readAt(fd, offset, into, length))
        return error;
    // The end of the file came first (it may have been cut since it was looked at).
    if (errno == 0)
        error.ec = lt::errors::file_too_short;
    else
        error.ec = lt::error_code(errno, boost::system::generic_category());
    error.file(file);
    error.operation = lt::operation_t::file_read;
    return error;
}

} // namespace

WorkerDiskIo::RangeRead::~RangeRead()
{
    if (openFd >= 0)
        Platform::closeDescriptor(openFd);
}

lt::storage_error WorkerDiskIo::setUpRead(lt::storage_index_t storage, lt::piece_index_t piece, int offset,
                                          int length, RangeRead &read)
{
    const auto found = m_written.find(storage);
    if (found == m_written.end())
        return unknownStorage(lt::operation_t::file_read);
    WrittenFiles &written = found->second;
    read.savePath = written.savePath;
    for (const lt::file_slice &slice : written.files->map_block(piece, offset, length)) {
        RangeRead::Part part;
        part.file = slice.file_index;
        part.offset = slice.offset;
        part.size = slice.size;
        part.pad = written.files->pad_file_at(slice.file_index);
        if (!part.pad) {
            part.kept = keptFile(written, slice.file_index);
            if (part.kept) {
                part.keptSize = part.kept->identity.size;
            } else {
                part.path = written.files->file_path(slice.file_index);
                if (const Platform::FileIdentity *left = leftBy(written.left, slice.file_index))
                    part.left = *left;
            }
        }
        read.parts.push_back(std::move(part));
    }
    return {};
}

lt::storage_error WorkerDiskIo::readRange(RangeRead &read, std::int64_t offset, std::int64_t length, char *into)
{
    std::int64_t partStart = 0;
    for (std::size_t index = 0; index < read.parts.size() && length > 0; ++index) {
        const RangeRead::Part &part = read.parts[index];
        const std::int64_t partEnd = partStart + part.size;
        if (offset >= partEnd) {
            partStart = partEnd;
            continue;
        }
        const std::int64_t within = offset - partStart;
        const std::int64_t size = std::min(length, part.size - within);
        if (part.pad) {
            std::memset(into, 0, std::size_t(size));
        } else {
            int fd = part.kept ? part.kept->fd : read.openFd;
            long long fileSize = part.kept ? part.keptSize : read.openSize;
            if (!part.kept && (read.openFd < 0 || read.openPart != index)) {
                if (read.openFd >= 0)
                    Platform::closeDescriptor(read.openFd);
                read.openFd = -1;
                lt::storage_error error;
                Platform::FileIdentity opened;
                fd = openPayloadFile(read.savePath, part.path, part.file, part.left ? &*part.left : nullptr, false,
                                     error, &opened);
                if (fd < 0)
                    return error;
                read.openPart = index;
                read.openFd = fd;
                read.openSize = fileSize = opened.size;
            }
            const lt::storage_error error = readFilePart(fd, fileSize, part.file, part.offset + within, size, into);
            if (error)
                return error;
        }
        into += size;
        offset += size;
        length -= size;
        partStart = partEnd;
    }
    return {};
}

lt::storage_error WorkerDiskIo::setUpHash(lt::storage_index_t storage, PieceHash &hash)
{
    const auto found = m_written.find(storage);
    if (found == m_written.end())
        return unknownStorage(lt::operation_t::file_read);
    const lt::file_storage &files = *found->second.files;
    // A piece of the second kind ends with its file; one of the first kind
    // may run on into the next files.
    hash.blocks = hash.blockHashes.empty() ? 0 : files.blocks_in_piece2(hash.piece);
    hash.blocksLength = hash.blocks > 0 ? files.piece_size2(hash.piece) : 0;
    const int length = std::max(hash.wholePiece ? files.piece_size(hash.piece) : 0, hash.blocksLength);
    return setUpRead(storage, hash.piece, 0, length, hash.read);
}

lt::storage_error WorkerDiskIo::computeHash(PieceHash &hash, lt::sha1_hash &wholeHash)
{
    std::int64_t length = 0;
    for (const RangeRead::Part &part : hash.read.parts)
        length += part.size;
    std::vector<char> bytes(std::size_t(std::min<std::int64_t>(length, kHashReadBytes)));
    lt::hasher whole;
    for (std::int64_t offset = 0; offset < length; offset += kHashReadBytes) {
        const int readLength = int(std::min<std::int64_t>(kHashReadBytes, length - offset));
        const lt::storage_error error = readRange(hash.read, offset, readLength, bytes.data());
        if (error)
            return error;
        if (hash.wholePiece)
            whole.update(bytes.data(), readLength);
        for (int within = 0; within < readLength; within += kBlockBytes) {
            const int index = int((offset + within) / kBlockBytes);
            if (index >= hash.blocks)
                break;
            const int blockLength = int(std::min<std::int64_t>({kBlockBytes, readLength - within,
                                                                 hash.blocksLength - (offset + within)}));
            hash.blockHashes[index] = lt::hasher256(bytes.data() + within, blockLength).final();
        }
    }
    wholeHash = hash.wholePiece ? whole.final() : lt::sha1_hash();
    return {};
}

lt::storage_error WorkerDiskIo::hashBlock(lt::storage_index_t storage, lt::piece_index_t piece, int offset,
                                          lt::sha256_hash &hash)
{
    const auto found = m_written.find(storage);
    if (found == m_written.end())
        return unknownStorage(lt::operation_t::file_read);
    const int length = std::max(std::min(kBlockBytes, found->second.files->piece_size2(piece) - offset), 0);
    RangeRead read;
    lt::storage_error error = setUpRead(storage, piece, offset, length, read);
    std::vector<char> block(static_cast<std::size_t>(length));
    if (!error)
        error = readRange(read, 0, length, block.data());
    if (!error)
        hash = lt::hasher256(block.data(), length).final();
    return error;
}

lt::storage_error WorkerDiskIo::writePayload(const Write &write)
{
    const auto found = m_written.find(write.storage);
    if (found == m_written.end())
        return unknownStorage(lt::operation_t::file_write);
    WrittenFiles &written = found->second;
    const char *bytes = write.bytes.data();
    for (const lt::file_slice &slice :
         written.files->map_block(write.request.piece, write.request.start, write.request.length)) {
        const char *sliceBytes = bytes;
        bytes += slice.size;
        if (written.files->pad_file_at(slice.file_index))
            continue;
        lt::storage_error error;
        KeptFile *file = writableFile(written, slice.file_index, error);
        if (!file)
            return error;
        if (!Platform::writeAt(file->fd, slice.offset, sliceBytes, slice.size)) {
            const int failure = errno;
            written.kept.erase(slice.file_index);
            return fileError(slice.file_index, lt::operation_t::file_write, failure);
        }
        // Noted as the write leaves it: a later change is another program's.
        file->identity.size = std::max<long long>(file->identity.size, slice.offset + slice.size);
        written.left[slice.file_index] = file->identity;
    }
    return {};
}

void WorkerDiskIo::forgetWritten(lt::storage_index_t storage)
{
    const auto found = m_written.find(storage);
    if (found == m_written.end())
        return;
    found->second.left.clear();
    found->second.kept.clear();
}

void WorkerDiskIo::closeKeptFiles(lt::storage_index_t storage)
{
    const auto found = m_written.find(storage);
    if (found != m_written.end())
        found->second.kept.clear();
}

void WorkerDiskIo::async_read(lt::storage_index_t storage, const lt::peer_request &request,
                              std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler,
                              lt::disk_job_flags_t)
{
    enqueue([this, storage, request, handler = std::move(handler)](lt::disk_interface *backEnd,
                                                                   const lt::storage_error &error) mutable {
        if (!backEnd) {
            answer(std::move(handler), lt::disk_buffer_holder(), error);
            return;
        }
        // What goes to a peer is read here, through the file checked, not
        // by the back-end, which would open the name again: another file
        // put in its place meanwhile would be sent.
        std::unique_ptr<char[]> bytes(new char[std::size_t(request.length)]);
        RangeRead read;
        lt::storage_error failure = setUpRead(storage, request.piece, request.start, request.length, read);
        if (!failure)
            failure = readRange(read, 0, request.length, bytes.get());
        if (failure)
            answer(std::move(handler), lt::disk_buffer_holder(), failure);
        else
            answer(std::move(handler), lt::disk_buffer_holder(readBuffers(), bytes.release(), request.length),
                   lt::storage_error());
    }, HashOrder::Beside);
}

bool WorkerDiskIo::async_write(lt::storage_index_t storage, const lt::peer_request &request, const char *buffer,
                               std::shared_ptr<lt::disk_observer> observer,
                               std::function<void(const lt::storage_error &)> handler, lt::disk_job_flags_t flags)
{
    const std::int64_t limit = m_settings.get_int(lt::settings_pack::max_queued_disk_bytes);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The caller's buffer is its own again once this returns: the bytes are
    // copied, onto the queued write they follow if there is one.
    Write *last = m_aborted || m_jobs.empty() ? nullptr : m_jobs.back().write.get();
    if (last && last->storage == storage && last->request.piece == request.piece
        && last->request.start + last->request.length == request.start && last->flags == flags) {
        last->bytes.insert(last->bytes.end(), buffer, buffer + request.length);
        last->request.length += request.length;
        last->handlers.push_back(std::move(handler));
    } else {
        std::vector<char> bytes;
        if (!m_spareBuffers.empty()) {
            bytes = std::move(m_spareBuffers.back());
            m_spareBuffers.pop_back();
            m_spareBytes -= bytes.capacity();
        }
        bytes.assign(buffer, buffer + request.length);
        auto write = std::make_unique<Write>(Write{storage, request, flags, std::move(bytes), {}});
        write->handlers.push_back(std::move(handler));
        m_jobs.push_back(Job{{}, std::move(write), m_aborted});
    }
    m_queuedWriteBytes += request.length;
    m_writeLimit = limit;
    const bool exceeded = m_queuedWriteBytes > limit;
    if (exceeded && observer)
        m_waitingObservers.push_back(observer);
    // A block arrives at a time: the worker wakes once per batch. After
    // abort() no batch need follow, and the network thread waits for the
    // queue to drain.
    m_wakePending = true;
    const bool aborted = m_aborted;
    lock.unlock();
    if (aborted)
        m_wake.notify_one();
    return exceeded;
}

void WorkerDiskIo::runWrite(Write &write)
{
    // Written here, not by the back-end, which opens each file by name and
    // follows whatever stands there now: a link planted in place of a file
    // would have the bytes land in another file.
    const lt::storage_error error = writePayload(write);
    answer([handlers = std::move(write.handlers)](const lt::storage_error &result) {
        for (const auto &handler : handlers)
            handler(result);
    }, error);
    writeDone(write.request.length, std::move(write.bytes));
}

void WorkerDiskIo::runJob(Job &job)
{
    if (job.aborted) {
        lt::storage_error aborted;
        aborted.ec = boost::asio::error::operation_aborted;
        failJob(job, aborted);
        return;
    }
    // A job that throws fails alone: the worker goes on with the next.
    try {
        if (job.write)
            runWrite(*job.write);
        else
            job.call(m_backEnd.get(), {});
    } catch (...) {
        failJob(job, errorOf(std::current_exception()));
    }
}

void WorkerDiskIo::failJob(Job &job, const lt::storage_error &error)
{
    if (!job.write) {
        job.call(nullptr, error);
        return;
    }
    Write &write = *job.write;
    answer([handlers = std::move(write.handlers)](const lt::storage_error &failure) {
        for (const auto &handler : handlers)
            handler(failure);
    }, error);
    // Its bytes leave the queue all the same: the peers waiting for room
    // must not wait for ever.
    if (!write.bytes.empty())
        writeDone(write.request.length, std::move(write.bytes));
}

void WorkerDiskIo::async_hash(
    lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> blockHashes,
    lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler)
{
    enqueue([this, storage, piece, blockHashes, flags, handler = std::move(handler)](
                lt::disk_interface *backEnd, const lt::storage_error &error) mutable {
        if (!backEnd) {
            answer(std::move(handler), piece, lt::sha1_hash(), error);
            return;
        }
        // Hashed from what is read through the files as found here, as a
        // peer's read is.
        auto hash = std::make_shared<PieceHash>();
        hash->piece = piece;
        hash->wholePiece = bool(flags & lt::disk_interface::v1_hash);
        hash->blockHashes = blockHashes;
        const lt::storage_error failure = setUpHash(storage, *hash);
        if (failure) {
            answer(std::move(handler), piece, lt::sha1_hash(), failure);
            return;
        }
        hash->handler = std::move(handler);
        try {
            startHash(hash);
        } catch (...) {
            // Not taken: the job answers it as a job that threw.
            handler = std::move(hash->handler);
            throw;
        }
    }, HashOrder::Beside);
}

void WorkerDiskIo::startHash(std::shared_ptr<PieceHash> hash)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_runningHashes;
    }
    try {
        m_hashThreads->run([this, hash] { finishHash(*hash); },
                           std::max(1, m_settings.get_int(lt::settings_pack::hashing_threads)));
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_runningHashes;
        throw;
    }
}

void WorkerDiskIo::finishHash(PieceHash &hash)
{
    lt::sha1_hash wholeHash;
    lt::storage_error failure;
    try {
        failure = computeHash(hash, wholeHash);
    } catch (...) {
        failure = errorOf(std::current_exception());
    }
    answer(std::move(hash.handler), hash.piece, wholeHash, failure);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_runningHashes;
    }
    m_hashesDone.notify_all();
    postCompletions();
}

void WorkerDiskIo::waitForHashes()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_hashesDone.wait(lock, [this] { return m_runningHashes == 0; });
}

void WorkerDiskIo::async_hash2(
    lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
    std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler)
{
    enqueue([this, storage, piece, offset, handler = std::move(handler)](lt::disk_interface *backEnd,
                                                                         const lt::storage_error &error) mutable {
        lt::sha256_hash hash;
        const lt::storage_error failure = backEnd ? hashBlock(storage, piece, offset, hash) : error;
        answer(std::move(handler), piece, hash, failure);
    }, HashOrder::Beside);
}

void WorkerDiskIo::async_move_storage(
    lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
    std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler)
{
    enqueue([this, storage, path = std::move(path), flags, handler = std::move(handler)](
                lt::disk_interface *backEnd, const lt::storage_error &error) mutable {
        forgetWritten(storage);
        if (backEnd)
            backEnd->async_move_storage(backEndStorage(storage), std::move(path), flags, forwardTo(handler));
        else
            answer(std::move(handler), lt::status_t::fatal_disk_error, std::string(), error);
    });
}

void WorkerDiskIo::async_release_files(lt::storage_index_t storage, std::function<void()> handler)
{
    enqueue([this, storage, handler = std::move(handler)](lt::disk_interface *backEnd,
                                                          const lt::storage_error &) mutable {
        closeKeptFiles(storage);
        // No handler: nothing to answer.
        if (backEnd)
            backEnd->async_release_files(backEndStorage(storage), handler ? forwardTo(handler) : nullptr);
        else if (handler)
            answer(std::move(handler));
    });
}

void WorkerDiskIo::async_check_files(lt::storage_index_t storage, const lt::add_torrent_params *resumeData,
                                     lt::aux::vector<std::string, lt::file_index_t> links,
                                     std::function<void(lt::status_t, const lt::storage_error &)> handler)
{
    // The caller's resume data need not outlive this call.
    std::shared_ptr<const lt::add_torrent_params> resume;
    if (resumeData)
        resume = std::make_shared<lt::add_torrent_params>(*resumeData);
    enqueue([this, storage, resume = std::move(resume), links = std::move(links),
             handler = std::move(handler)](lt::disk_interface *backEnd, const lt::storage_error &error) mutable {
        // The check reads every file as it is: what it finds missing is
        // fetched again.
        forgetWritten(storage);
        // The back-end keeps the sizes it last looked at, and the writes made
        // here do not reach it: without this, files written since would be
        // taken for missing.
        if (backEnd)
            backEnd->async_release_files(backEndStorage(storage), nullptr);
        if (backEnd)
            backEnd->async_check_files(backEndStorage(storage), resume.get(), std::move(links), forwardTo(handler));
        else
            answer(std::move(handler), lt::status_t::fatal_disk_error, error);
    });
}

void WorkerDiskIo::async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler)
{
    // Its handler runs after every job queued before it. A paused torrent
    // stops: its files are closed, and opened afresh when it writes again.
    enqueue([this, storage, handler = std::move(handler)](lt::disk_interface *backEnd,
                                                          const lt::storage_error &) mutable {
        closeKeptFiles(storage);
        if (backEnd)
            backEnd->async_stop_torrent(backEndStorage(storage), handler ? forwardTo(handler) : nullptr);
        else if (handler)
            answer(std::move(handler));
    });
}

void WorkerDiskIo::async_rename_file(
    lt::storage_index_t storage, lt::file_index_t index, std::string name,
    std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)> handler)
{
    enqueue([this, storage, index, name = std::move(name), handler = std::move(handler)](
                lt::disk_interface *backEnd, const lt::storage_error &error) mutable {
        forgetWritten(storage);
        if (backEnd)
            backEnd->async_rename_file(backEndStorage(storage), index, name, forwardTo(handler));
        else
            answer(std::move(handler), std::move(name), index, error);
    });
}

void WorkerDiskIo::async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                                      std::function<void(const lt::storage_error &)> handler)
{
    enqueue([this, storage, options, handler = std::move(handler)](lt::disk_interface *backEnd,
                                                                   const lt::storage_error &error) mutable {
        forgetWritten(storage);
        if (backEnd)
            backEnd->async_delete_files(backEndStorage(storage), options, forwardTo(handler));
        else
            answer(std::move(handler), error);
    });
}

void WorkerDiskIo::async_set_file_priority(
    lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities,
    std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
        handler)
{
    enqueue([this, storage, priorities = std::move(priorities), handler = std::move(handler)](
                lt::disk_interface *backEnd, const lt::storage_error &error) mutable {
        if (backEnd)
            backEnd->async_set_file_priority(backEndStorage(storage), priorities, forwardTo(handler));
        else
            answer(std::move(handler), error, std::move(priorities));
    });
}

void WorkerDiskIo::async_clear_piece(lt::storage_index_t storage, lt::piece_index_t piece,
                                     std::function<void(lt::piece_index_t)> handler)
{
    enqueue([this, storage, piece, handler = std::move(handler)](lt::disk_interface *backEnd,
                                                                 const lt::storage_error &) mutable {
        if (backEnd)
            backEnd->async_clear_piece(backEndStorage(storage), piece, forwardTo(handler));
        else
            answer(std::move(handler), piece);
    });
}

// The queue's figures; the plain-file back-end keeps none of its own (nor
// open files). The queued write bytes are the session's own count.
void WorkerDiskIo::update_stats_counters(lt::counters &counters) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::int64_t writes = 0;
    for (const Job &job : m_jobs)
        writes += job.write ? 1 : 0;
    const std::size_t running = m_runningJobs + m_runningHashes;
    counters.set_value(lt::counters::queued_disk_jobs, std::int64_t(m_jobs.size()));
    counters.set_value(lt::counters::num_running_disk_jobs, std::int64_t(running));
    counters.set_value(lt::counters::num_write_jobs, writes);
    counters.set_value(lt::counters::num_jobs, std::int64_t(m_jobs.size() + running));
    // The buffers of the queued writes and the spare ones, in blocks.
    const std::int64_t bufferBytes = m_queuedWriteBytes + std::int64_t(m_spareBytes);
    counters.set_value(lt::counters::disk_blocks_in_use, (bufferBytes + kBlockBytes - 1) / kBlockBytes);
}

std::vector<lt::open_file_state> WorkerDiskIo::get_status(lt::storage_index_t) const
{
    return {};
}

void WorkerDiskIo::abort(bool wait)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aborted = true;
        m_exiting = m_exiting || wait;
    }
    // The jobs queued so far still run (writes waiting for submit_jobs()
    // among them): their writes land before the session ends.
    m_wake.notify_one();
    if (wait) {
        if (m_worker.joinable())
            m_worker.join();
        // The hashes the worker started are answered before this returns.
        m_hashThreads.reset();
        return;
    }
    // A pass on the network thread releases it once the queue is drained.
    postCompletions();
}

void WorkerDiskIo::submit_jobs()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_wakePending)
            return;
        m_wakePending = false;
    }
    m_wake.notify_one();
}

void WorkerDiskIo::settings_updated()
{
    enqueue([](lt::disk_interface *backEnd, const lt::storage_error &) {
        if (backEnd)
            backEnd->settings_updated();
    });
}

void WorkerDiskIo::enqueue(Call call, HashOrder order)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(Job{std::move(call), nullptr, m_aborted, order});
    }
    m_wake.notify_one();
}

void WorkerDiskIo::writeDone(int bytes, std::vector<char> buffer)
{
    std::vector<std::weak_ptr<lt::disk_observer>> drained;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The back-end has written the bytes. The buffer is kept for a later
        // write: freeing blocks of this size hands the memory back to the
        // system each time, and every return flushes the TLBs of all cores
        // the process runs on.
        if (m_spareBytes + buffer.capacity() <= kSpareBufferBytes) {
            m_spareBytes += buffer.capacity();
            m_spareBuffers.push_back(std::move(buffer));
        }
        m_queuedWriteBytes -= bytes;
        // Half the limit: the peers do not stop and start at every block.
        if (m_queuedWriteBytes <= m_writeLimit / 2)
            drained.swap(m_waitingObservers);
    }
    if (drained.empty())
        return;
    lt::post(m_ios, [drained = std::move(drained)] {
        for (const auto &waiting : drained) {
            if (const auto observer = waiting.lock())
                observer->on_disk();
        }
    });
}

void WorkerDiskIo::run()
{
    for (;;) {
        std::deque<Job> batch;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_exiting || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            batch.swap(m_jobs);
            m_runningJobs = batch.size();
        }
        for (Job &job : batch) {
            if (!job.write && job.order == HashOrder::After)
                waitForHashes();
            runJob(job);
        }
        // The jobs hold their handlers, and a handler may hold the last
        // reference to its torrent: they go on the network thread, after
        // the completions that call them.
        lt::post(*m_completions, [spent = std::move(batch)] {});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_runningJobs = 0;
        }
        postCompletions();
    }
}

void WorkerDiskIo::postCompletions()
{
    if (m_completionsPosted.exchange(true))
        return;
    lt::post(m_ios, [this] { runCompletions(); });
}

void WorkerDiskIo::runCompletions()
{
    // Cleared first: completions queued while these run post again.
    m_completionsPosted = false;
    m_completions->poll();
    releaseNetworkWhenDrained();
}

void WorkerDiskIo::releaseNetworkWhenDrained()
{
    // A job still queued or running posts its completions, and a pass to
    // run them, once it is done. Completions the worker posted before it
    // went idle are run here; one of them may queue a job again.
    do {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_aborted || !m_jobs.empty() || m_runningJobs != 0 || m_runningHashes != 0)
            return;
    } while (m_completions->poll() != 0);
    m_networkWork.reset();
}
