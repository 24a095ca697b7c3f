#pragma once

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>

#include "platform/FileIdentity.h"
#include "torrent/TaskThreads.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The session's disk I/O: libtorrent's plain-file back-end, run on a thread
// of its own. That back-end reads, writes and hashes in the calling thread,
// which would be the session's network thread: a slow or stalled write would
// then hold up every call the GUI thread makes into the session. Here the
// network thread only queues jobs; the worker runs them in order, and the
// completions the back-end posts are run on the network thread, a batch at
// a time. After abort() the network thread is kept running until every job
// queued so far has run and its completion has been run too.
//
// The back-end opens files by name, follows a link and makes a missing file
// anew: a file that another program removed, replaced or cut short would
// take the next pieces around a hole, the pieces counted before would never
// be read again, and a link put in a file's place would have the pieces
// land in the file it points to. Writes are therefore made here, each file
// opened below the torrent's folder without following a link, and only a
// regular file without other names; each file is noted as the write leaves
// it. A write, read or hash that finds a file changed since fails with a
// file error (changedFileCategory()), one that finds a link or anything but
// such a file fails with the system's reason, rather than reaching the
// back-end. A check of the files starts the notes afresh.
//
// Reads for peers and the hashes of pieces are made here too, through files
// opened and checked as for a write: a check by name followed by the
// back-end's own open of the name would read whatever another program put
// there in between. A piece's hash is set up on the worker in the queue's
// order (after the writes queued before it) and then read and computed on
// threads of its own, as many at once as the session's hashing_threads, so
// that the writes go on meanwhile; a job that changes or lets go of the
// files runs once the hashes started before it are done.
//
// A file being written is kept open, with its folder, until the torrent
// stops, releases its files or leaves: each later write or read only looks
// once whether the name in that folder still stands for the file, of one
// name and not shorter, and opens it afresh, as above, when it does not. A
// file not kept is opened for each read or hash that reaches it, and closed
// when that one moves on.
class WorkerDiskIo final : public lt::disk_interface
{
public:
    using BackEndConstructor = std::function<std::unique_ptr<lt::disk_interface>(
        lt::io_context &, const lt::settings_interface &, lt::counters &)>;

    // Fits session_params::disk_io_constructor.
    static std::unique_ptr<lt::disk_interface> create(lt::io_context &ios, const lt::settings_interface &settings,
                                                      lt::counters &counters);

    // The back-end is the plain-file one; tests hand in one of their own.
    WorkerDiskIo(lt::io_context &ios, const lt::settings_interface &settings, lt::counters &counters,
                 const BackEndConstructor &backEnd = lt::posix_disk_io_constructor);
    ~WorkerDiskIo() override;
    WorkerDiskIo(const WorkerDiskIo &) = delete;
    WorkerDiskIo &operator=(const WorkerDiskIo &) = delete;

    lt::storage_holder new_torrent(const lt::storage_params &params, const std::shared_ptr<void> &torrent) override;
    void remove_torrent(lt::storage_index_t storage) override;

    void async_read(lt::storage_index_t storage, const lt::peer_request &request,
                    std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler,
                    lt::disk_job_flags_t flags) override;
    bool async_write(lt::storage_index_t storage, const lt::peer_request &request, const char *buffer,
                     std::shared_ptr<lt::disk_observer> observer,
                     std::function<void(const lt::storage_error &)> handler, lt::disk_job_flags_t flags) override;
    void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> blockHashes,
                    lt::disk_job_flags_t flags,
                    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler)
        override;
    void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                     std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler)
        override;
    void async_move_storage(lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
                            std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler)
        override;
    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override;
    void async_check_files(lt::storage_index_t storage, const lt::add_torrent_params *resumeData,
                           lt::aux::vector<std::string, lt::file_index_t> links,
                           std::function<void(lt::status_t, const lt::storage_error &)> handler) override;
    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override;
    void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                           std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)>
                               handler) override;
    void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                            std::function<void(const lt::storage_error &)> handler) override;
    void async_set_file_priority(
        lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities,
        std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
            handler) override;
    void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t piece,
                           std::function<void(lt::piece_index_t)> handler) override;

    void update_stats_counters(lt::counters &counters) const override;
    std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override;
    void abort(bool wait) override;
    void submit_jobs() override;
    void settings_updated() override;

    // The error of a write or hash that found its file changed since it was
    // written here.
    static const boost::system::error_category &changedFileCategory();

private:
    // A job's call on the worker: given the back-end, it runs the job there;
    // given none, it answers the job's handler with the error instead (the
    // job threw, or was queued after abort()). A handler stays in its job
    // (the back-end gets a call that forwards to it), so that a job that
    // throws can still be answered.
    using Call = std::function<void(lt::disk_interface *backEnd, const lt::storage_error &error)>;
    // Adjacent blocks of a piece, written with one call: each call looks at
    // its file once.
    struct Write
    {
        lt::storage_index_t storage;
        lt::peer_request request;
        lt::disk_job_flags_t flags;
        std::vector<char> bytes;
        std::vector<std::function<void(const lt::storage_error &)>> handlers;
    };
    // Whether a call waits for the hashes started before it: one that
    // changes or lets go of the files does; reads and hashes need not.
    enum class HashOrder { After, Beside };
    // Either a write or a call.
    struct Job
    {
        Call call;
        std::unique_ptr<Write> write;
        // Queued after abort(): answered with "operation aborted", not run.
        bool aborted = false;
        HashOrder order = HashOrder::After;
    };

    void enqueue(Call call, HashOrder order = HashOrder::After);
    void runJob(Job &job);
    void runWrite(Write &write);
    void failJob(Job &job, const lt::storage_error &error);
    void writeDone(int bytes, std::vector<char> buffer);
    void run();
    // Has the network thread run the completions queued so far.
    void postCompletions();
    void runCompletions();
    // Network thread: once aborted, with every job run and its completion
    // run too, the network thread may end.
    void releaseNetworkWhenDrained();
    // Posts the handler's call with the arguments onto the completions.
    template <typename Handler, typename... Arguments>
    void answer(Handler handler, Arguments... arguments);
    // The back-end's storage for ours; worker only.
    lt::storage_index_t backEndStorage(lt::storage_index_t storage) const;
    // A file kept open while it is written, with its folder and its name
    // there; worker only, but for its descriptor, which a read set up on the
    // worker may go on using elsewhere.
    struct KeptFile
    {
        KeptFile(int fd, int folder, std::string name, const Platform::FileIdentity &identity);
        ~KeptFile();
        KeptFile(const KeptFile &) = delete;
        KeptFile &operator=(const KeptFile &) = delete;

        int fd;
        int folder;
        std::string name;
        // The file it is; its size as last seen or written.
        Platform::FileIdentity identity;
    };
    // Worker only: each storage's files and how they were left by the last write.
    struct WrittenFiles
    {
        const lt::file_storage *files = nullptr;
        std::string savePath;
        std::map<lt::file_index_t, Platform::FileIdentity> left;
        std::map<lt::file_index_t, std::shared_ptr<KeptFile>> kept;
    };
    // A read of part of a piece, set up on the worker as it finds the files
    // there, and made on any thread: a kept file is read through its
    // descriptor, no further than its size then; any other is opened as
    // openPayloadFile() opens it, for the read alone (a file kept open
    // would hold its file system writable), and stays open until the read
    // moves on to the next file. Pad files read as zeroes.
    struct RangeRead
    {
        struct Part
        {
            lt::file_index_t file;
            // Where the part lies in its file, and its size.
            std::int64_t offset = 0;
            std::int64_t size = 0;
            bool pad = false;
            std::shared_ptr<const KeptFile> kept;
            long long keptSize = 0;
            // For a file not kept: its path below the folder, and the file
            // a write here left there, if any.
            std::string path;
            std::optional<Platform::FileIdentity> left;
        };
        RangeRead() = default;
        ~RangeRead();
        RangeRead(const RangeRead &) = delete;
        RangeRead &operator=(const RangeRead &) = delete;

        std::string savePath;
        std::vector<Part> parts;
        // The part whose file is open, and that file.
        std::size_t openPart = 0;
        int openFd = -1;
        long long openSize = 0;
    };
    // A piece's hash on its way: the read and what to compute from it.
    struct PieceHash
    {
        lt::piece_index_t piece;
        RangeRead read;
        bool wholePiece = false;
        // The blocks hashed one by one, within the first `blocksLength` bytes.
        int blocks = 0;
        int blocksLength = 0;
        lt::span<lt::sha256_hash> blockHashes;
        std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler;
    };
    // Opens a file of a torrent below its folder, never through a link nor
    // into a file with other names; a file that a write here left (`left`)
    // must still be that file, not shorter. -1 with the reason in `error`
    // (changedFileCategory() for a change). With `folder`, the folder it
    // lies in is opened too (the caller's to close). Any thread.
    static int openPayloadFile(const std::string &savePath, const std::string &path, lt::file_index_t file,
                               const Platform::FileIdentity *left, bool create, lt::storage_error &error,
                               Platform::FileIdentity *opened = nullptr, int *folder = nullptr);
    // The kept file, if it is kept and still what it was; one changed is
    // let go. Null otherwise.
    std::shared_ptr<KeptFile> keptFile(WrittenFiles &written, lt::file_index_t file);
    // The kept file to write, still what it was; otherwise opened as
    // openPayloadFile() opens it and kept. Null with the reason in `error`.
    KeptFile *writableFile(WrittenFiles &written, lt::file_index_t file, lt::storage_error &error);
    // Worker only: sets up the read of `length` bytes of the piece from
    // `offset`.
    lt::storage_error setUpRead(lt::storage_index_t storage, lt::piece_index_t piece, int offset, int length,
                                RangeRead &read);
    // Reads `length` bytes from `offset` in the range. A file not written
    // yet is missing (ENOENT), one shorter than the range is too short.
    static lt::storage_error readRange(RangeRead &read, std::int64_t offset, std::int64_t length, char *into);
    // Worker only: sets up the piece's hash (its whole hash with
    // `wholePiece`, and the hashes of as many blocks as it asks for).
    lt::storage_error setUpHash(lt::storage_index_t storage, PieceHash &hash);
    // Reads the piece and computes its hashes; any thread.
    static lt::storage_error computeHash(PieceHash &hash, lt::sha1_hash &wholeHash);
    // Hands the hash to the hash threads; it is answered from there.
    void startHash(std::shared_ptr<PieceHash> hash);
    void finishHash(PieceHash &hash);
    // Worker: waits until the hashes started so far are answered.
    void waitForHashes();
    // The hash of the block at `offset` in the piece.
    lt::storage_error hashBlock(lt::storage_index_t storage, lt::piece_index_t piece, int offset,
                                lt::sha256_hash &hash);
    lt::storage_error writePayload(const Write &write);
    void forgetWritten(lt::storage_index_t storage);
    void closeKeptFiles(lt::storage_index_t storage);

    lt::io_context &m_ios;
    const lt::settings_interface &m_settings;
    // Held after abort() until every queued job and its completions have
    // run: the session's network thread ends once nothing holds it.
    boost::asio::executor_work_guard<lt::io_context::executor_type> m_networkWork;
    // Where the back-end posts its completions; the network thread runs them.
    std::unique_ptr<lt::io_context> m_completions;
    boost::asio::executor_work_guard<lt::io_context::executor_type> m_completionsWork;
    std::atomic<bool> m_completionsPosted{false};
    // Created here, then used on the worker only.
    std::unique_ptr<lt::disk_interface> m_backEnd;
    std::map<lt::storage_index_t, lt::storage_holder> m_backEndStorages;
    std::map<lt::storage_index_t, WrittenFiles> m_written;

    // The network thread's: indexes handed out, and the ones free again.
    std::uint32_t m_nextStorage = 0;
    std::vector<lt::storage_index_t> m_freeStorages;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    // The jobs the worker is running.
    std::size_t m_runningJobs = 0;
    // Hashes handed to the hash threads and not answered yet.
    std::size_t m_runningHashes = 0;
    std::condition_variable m_hashesDone;
    bool m_aborted = false;
    // Only abort(true), the destructor's, ends the worker: jobs queued after
    // abort(false) still reach it.
    bool m_exiting = false;
    // Writes wait for submit_jobs(), which the session calls after a batch.
    bool m_wakePending = false;
    std::int64_t m_queuedWriteBytes = 0;
    std::int64_t m_writeLimit = 0;
    std::vector<std::weak_ptr<lt::disk_observer>> m_waitingObservers;
    // Buffers of written blocks, kept for the next writes up to a total
    // size: a torrent's pieces may be 16 MiB each.
    static constexpr std::size_t kSpareBufferBytes = std::size_t(16) << 20;
    // Files kept open per torrent, two descriptors each.
    static constexpr std::size_t kKeptFilesPerTorrent = 16;
    std::vector<std::vector<char>> m_spareBuffers;
    std::size_t m_spareBytes = 0;

    // Ended by abort(true) once the worker is, before what they answer to.
    std::unique_ptr<TaskThreads> m_hashThreads;
    std::thread m_worker;
};
