/*
 * Checks a libtorrent disk interface that passes jobs to a back-end on a worker thread, and mostly
 * does so without a session. A rig wires the object under test to a stub back-end that answers at
 * once, can hold the worker or can throw. Tests queue jobs, then run the network context on their
 * own thread until the callbacks have filled in local variables, and compare answers, counters or
 * bytes. The link and hashing tests work on real files in a temporary directory, and the last test
 * destroys real sessions at different moments.
 */
#include "support/http/PatternData.h"
#include "support/torrent/TorrentSeeder.h"
#include "torrent/WorkerDiskIo.h"

#include <QtTest>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <boost/asio/error.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

using TestSupport::TorrentSeeder;

namespace {

// A piece number the test back-end takes as an order: clearing it holds
// the worker until the test lets it go; a move of the storage to the path
// given throws.
constexpr int kHoldingPiece = 99;
const std::string kThrowingPath = "throw";

// A back-end that answers every job at once without touching a disk.
class TestBackEnd : public lt::disk_interface
{
public:
    // The context is kept by reference and must outlive the back-end. The future is shared, so
    // every copy becomes ready when the rig opens it.
    TestBackEnd(lt::io_context &completions, std::shared_future<void> release)
        : m_completions(completions), m_release(std::move(release))
    {
    }

    // Gives out indexes 0, 1, 2 and so on. The holder calls remove_torrent() on this object when
    // it is destroyed, so the back-end has to outlive it.
    lt::storage_holder new_torrent(const lt::storage_params &, const std::shared_ptr<void> &) override
    {
        return lt::storage_holder(lt::storage_index_t(m_storages++), *this);
    }
    void remove_torrent(lt::storage_index_t) override {}
    // The handler is posted, not called here, so no callback runs inside the call that queued the
    // job. The answers below work the same way.
    void async_read(lt::storage_index_t, const lt::peer_request &,
                    std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler,
                    lt::disk_job_flags_t) override
    {
        lt::post(m_completions, [handler = std::move(handler)] { handler(lt::disk_buffer_holder(), {}); });
    }
    // Drops the bytes and reports success. A payload file found on disk after a write therefore
    // never comes from this class. Returning false tells libtorrent that the write queue is not
    // full, so the observer is not needed.
    bool async_write(lt::storage_index_t, const lt::peer_request &, const char *, std::shared_ptr<lt::disk_observer>,
                     std::function<void(const lt::storage_error &)> handler, lt::disk_job_flags_t) override
    {
        lt::post(m_completions, [handler = std::move(handler)] { handler({}); });
        return false;
    }
    void async_hash(lt::storage_index_t, lt::piece_index_t piece, lt::span<lt::sha256_hash>, lt::disk_job_flags_t,
                    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler)
        override
    {
        lt::post(m_completions, [handler = std::move(handler), piece] { handler(piece, lt::sha1_hash(), {}); });
    }
    void async_hash2(lt::storage_index_t, lt::piece_index_t piece, int, lt::disk_job_flags_t,
                     std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler)
        override
    {
        lt::post(m_completions, [handler = std::move(handler), piece] { handler(piece, lt::sha256_hash(), {}); });
    }
    void async_move_storage(lt::storage_index_t, std::string path, lt::move_flags_t,
                            std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler)
        override
    {
        // Throws before anything is posted. The handler stays uncalled here, and whoever runs the
        // job has to answer for it.
        if (path == kThrowingPath)
            throw std::runtime_error("move failed");
        lt::post(m_completions, [handler = std::move(handler), path] { handler(lt::status_t::no_error, path, {}); });
    }
    void async_release_files(lt::storage_index_t, std::function<void()> handler) override
    {
        lt::post(m_completions, std::move(handler));
    }
    void async_check_files(lt::storage_index_t, const lt::add_torrent_params *,
                           lt::aux::vector<std::string, lt::file_index_t>,
                           std::function<void(lt::status_t, const lt::storage_error &)> handler) override
    {
        lt::post(m_completions, [handler = std::move(handler)] { handler(lt::status_t::no_error, {}); });
    }
    void async_stop_torrent(lt::storage_index_t, std::function<void()> handler) override
    {
        lt::post(m_completions, std::move(handler));
    }
    void async_rename_file(lt::storage_index_t, lt::file_index_t index, std::string name,
                           std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)>
                               handler) override
    {
        lt::post(m_completions, [handler = std::move(handler), name, index] { handler(name, index, {}); });
    }
    void async_delete_files(lt::storage_index_t, lt::remove_flags_t,
                            std::function<void(const lt::storage_error &)> handler) override
    {
        lt::post(m_completions, [handler = std::move(handler)] { handler({}); });
    }
    void async_set_file_priority(
        lt::storage_index_t, lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities,
        std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
            handler) override
    {
        lt::post(m_completions, [handler = std::move(handler), priorities] { handler({}, priorities); });
    }
    void async_clear_piece(lt::storage_index_t, lt::piece_index_t piece,
                           std::function<void(lt::piece_index_t)> handler) override
    {
        // Blocks the calling thread itself, so nothing behind this job on the same thread can
        // start. Once the future is ready it stays ready, and later waits return at once.
        if (piece == lt::piece_index_t(kHoldingPiece))
            m_release.wait();
        lt::post(m_completions, [handler = std::move(handler), piece] { handler(piece); });
    }
    void update_stats_counters(lt::counters &) const override {}
    std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }
    void abort(bool) override {}
    void submit_jobs() override {}
    void settings_updated() override {}

protected:
    // Open to derived classes, which post their own answers through the same context.
    lt::io_context &m_completions;

private:
    std::shared_future<void> m_release;
    int m_storages = 0;
};

// Buffers handed out by the back-end below.
class PlainBuffers final : public lt::buffer_allocator_interface
{
public:
    // Matches the new char[] in ByNameBackEnd::async_read(); a buffer from any other allocation
    // must not be handed out with this allocator.
    void free_disk_buffer(char *buffer) override { delete[] buffer; }
};
// A global, because a disk_buffer_holder refers to its allocator until it frees the buffer, which
// may be after the back-end has gone.
PlainBuffers plainBuffers;

// A back-end that reads and hashes a torrent of one file by its name, as the
// plain-file back-end does; as it opens the name, another program may just
// have put a link there (`beforeOpen`).
class ByNameBackEnd final : public TestBackEnd
{
public:
    ByNameBackEnd(lt::io_context &completions, std::shared_future<void> release, QString path, int pieceLength,
                  std::function<void()> beforeOpen)
        : TestBackEnd(completions, std::move(release)),
          m_path(std::move(path)),
          m_pieceLength(pieceLength),
          m_beforeOpen(std::move(beforeOpen))
    {
    }

    // The buffer passes from here to the holder made in the posted handler, which frees it through
    // plainBuffers. A file that can't be opened gives a buffer of size 0 with no error, so a
    // caller learns of it only by comparing the bytes.
    void async_read(lt::storage_index_t, const lt::peer_request &request,
                    std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler,
                    lt::disk_job_flags_t) override
    {
        const QByteArray bytes = read(request.piece, request.start, request.length);
        char *buffer = new char[std::size_t(bytes.size())];
        std::memcpy(buffer, bytes.constData(), std::size_t(bytes.size()));
        lt::post(m_completions, [handler = std::move(handler), buffer, size = int(bytes.size())]() mutable {
            handler(lt::disk_buffer_holder(plainBuffers, buffer, size), {});
        });
    }
    // Hashes whatever read() returned, so a short or failed read shows as a different hash and not
    // as an error.
    void async_hash(lt::storage_index_t, lt::piece_index_t piece, lt::span<lt::sha256_hash>, lt::disk_job_flags_t,
                    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler)
        override
    {
        const QByteArray bytes = read(piece, 0, m_pieceLength);
        const lt::sha1_hash hash = lt::hasher(bytes.constData(), int(bytes.size())).final();
        lt::post(m_completions, [handler = std::move(handler), piece, hash] { handler(piece, hash, {}); });
    }

private:
    // Opens the file afresh for every call, so each job follows whatever the name points to at
    // that moment. The offset is computed in 64 bits: piece 1 with 16384-byte pieces and start 0
    // begins at byte 16384.
    QByteArray read(lt::piece_index_t piece, int start, int length)
    {
        // Has to come right before the open: this is the gap in which the name can change its
        // target.
        m_beforeOpen();
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(static_cast<int>(piece)) * m_pieceLength + start))
            return QByteArray();
        return file.read(length);
    }

    QString m_path;
    int m_pieceLength;
    std::function<void()> m_beforeOpen;
};

// The disk thread with the test back-end; the test's thread plays the
// session's network thread.
struct Rig
{
    using BackEnd = std::function<std::unique_ptr<lt::disk_interface>(lt::io_context &, std::shared_future<void>)>;

    // A torrent of the files given, saved in `savePath`.
    explicit Rig(const lt::file_storage &torrentFiles = lt::file_storage(), std::string torrentPath = std::string(),
                 const BackEnd &backEnd = [](lt::io_context &completions, std::shared_future<void> release) {
                     // The default back-end suits tests that look only at queueing, answers and
                     // counters and need no bytes back.
                     return std::make_unique<TestBackEnd>(completions, std::move(release));
                 })
        : release(opened.get_future().share()),
          settings(lt::default_settings()),
          files(torrentFiles),
          savePath(std::move(torrentPath)),
          disk(std::make_unique<WorkerDiskIo>(
              network, settings, counters,
              [this, backEnd](lt::io_context &completions, const lt::settings_interface &, lt::counters &) {
                  // `release` is declared before `disk` and so is already valid here. The factory
                  // holds its own copy of `backEnd`, as the constructor's argument may be a
                  // temporary.
                  return backEnd(completions, release);
              })),
          storage(disk->new_torrent(storageParams(), {}))
    {
    }
    // The body runs before any member is destroyed, so the worker is free by the time `storage`
    // and then `disk` go.
    ~Rig()
    {
        // The worker may be held: it must be able to return.
        letGo();
    }

    // `files`, `savePath` and `priorities` are passed as members, not as temporaries, and are
    // declared before `storage` so that they exist when it is created.
    lt::storage_params storageParams()
    {
        // It refers to what it is given.
        return lt::storage_params(files, nullptr, savePath, lt::storage_mode_sparse, priorities, lt::sha1_hash());
    }

    // Runs what the worker hands the network thread until the condition
    // holds, at most 20 s.
    template <typename Condition>
    bool runUntil(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Runs at most one handler per turn and waits 20 ms at most, so the condition is also
        // checked again when nothing is posted. hold() needs this, since it watches a counter that
        // changes without a callback.
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            network.run_one_for(std::chrono::milliseconds(20));
        // Asked once more after the loop, so a condition met by the last handler counts even if
        // the deadline has passed.
        return condition();
    }

    lt::storage_index_t index() const { return storage; }

    // Holds the worker in a job until letGo(), and waits until it is there.
    bool hold()
    {
        // Works only before letGo(): afterwards the future is ready, the job returns at once and
        // the counter may never be seen above zero.
        disk->async_clear_piece(index(), lt::piece_index_t(kHoldingPiece), [](lt::piece_index_t) {});
        return runUntil([this] { return counter(lt::counters::num_running_disk_jobs) > 0; });
    }
    // May be called repeatedly. Tests call it and the destructor calls it again, while a second
    // set_value() on the same promise would throw.
    void letGo()
    {
        if (!released) {
            released = true;
            opened.set_value();
        }
    }

    // For tests that care about the length and not the content. The temporary array is gone when
    // this returns, though the job may still be queued, so async_write() must have taken its bytes
    // by then.
    bool write(int piece, int length, std::atomic<int> &answered)
    {
        return write(piece, QByteArray(length, 'w'), answered);
    }
    // Writes from the start of the piece. `answered` grows for every answer, with or without an
    // error, so it says that the job ended and not that it succeeded.
    bool write(int piece, const QByteArray &bytes, std::atomic<int> &answered)
    {
        lt::peer_request request;
        request.piece = lt::piece_index_t(piece);
        request.start = 0;
        request.length = int(bytes.size());
        return disk->async_write(index(), request, bytes.constData(), {},
                                 [&answered](const lt::storage_error &) { ++answered; }, {});
    }

    // Starts from fresh counters each time, so the result is the present figure and not a sum over
    // calls. The test back-end's update_stats_counters() adds nothing.
    std::int64_t counter(int index)
    {
        lt::counters figures;
        disk->update_stats_counters(figures);
        return figures[index];
    }

    // The order of these members matters: `release` is taken from `opened`, the disk thread is
    // built on `network`, `settings` and `counters`, and the storage is created through `disk`.
    // Destruction runs the other way round.
    std::promise<void> opened;
    bool released = false;
    std::shared_future<void> release;
    lt::io_context network;
    // The session's own hold on its network thread, which lasts beyond the
    // disk thread's abort().
    boost::asio::executor_work_guard<lt::io_context::executor_type> sessionWork = boost::asio::make_work_guard(network);
    // Stays changeable after construction; the hashing test sets its number of threads here once
    // the rig exists.
    lt::settings_pack settings;
    lt::counters counters;
    lt::file_storage files;
    std::string savePath;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    // Declared before `storage`, so the holder is destroyed first and can still call
    // remove_torrent() on a living object.
    std::unique_ptr<WorkerDiskIo> disk;
    lt::storage_holder storage;
};

} // namespace

// Each slot builds its own rig or session, so no state passes from one test to the next. Slots
// ending in _data supply the rows for the slot of the same name, which runs once per row.
class TestWorkerDiskIo : public QObject
{
    Q_OBJECT

private slots:
    // A job that throws is answered with a storage error; the worker goes
    // on with the next one.
    void throwingJobFailsAlone()
    {
        Rig rig;
        std::optional<lt::storage_error> thrown;
        // The back-end throws before posting an answer, so the callback can be reached only if the
        // disk thread turns the exception into one.
        rig.disk->async_move_storage(rig.index(), kThrowingPath, {},
                                     [&](lt::status_t, const std::string &, const lt::storage_error &error) {
                                         thrown = error;
                                     });
        // Set only if the callback names piece 3, so an answer meant for another piece doesn't
        // count.
        bool cleared = false;
        rig.disk->async_clear_piece(rig.index(), lt::piece_index_t(3),
                                    [&](lt::piece_index_t piece) { cleared = piece == lt::piece_index_t(3); });
        // The optional tells "not answered yet" from "answered without an error". It also guards
        // the dereferences below, as QVERIFY leaves the test when it fails.
        QVERIFY(rig.runUntil([&] { return thrown && cleared; }));
        QVERIFY(thrown->ec);
        QCOMPARE(thrown->operation, lt::operation_t::exception);
    }

    // Jobs queued after abort() are each answered with "operation
    // aborted"; those without an error to carry are answered all the same.
    void jobsAfterAbortAreAnswered()
    {
        Rig rig;
        // With false the call asks for no waiting, so the jobs below are queued whether or not the
        // worker has finished.
        rig.disk->abort(false);
        const lt::storage_index_t storage = rig.index();
        std::atomic<int> written{0};
        std::vector<lt::error_code> errors;
        int plain = 0;
        // Shared by the four jobs whose callbacks carry an error: read, hash, check and delete.
        // Stop, release and clear have none to give and are counted in `plain`.
        const auto keep = [&errors](const lt::storage_error &error) { errors.push_back(error.ec); };
        rig.disk->async_read(storage, lt::peer_request{lt::piece_index_t(0), 0, 16384},
                             [&](lt::disk_buffer_holder, const lt::storage_error &error) { keep(error); }, {});
        rig.disk->async_hash(storage, lt::piece_index_t(1), {}, {},
                             [&](lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &error) {
                                 keep(error);
                             });
        rig.disk->async_check_files(storage, nullptr, {},
                                    [&](lt::status_t, const lt::storage_error &error) { keep(error); });
        rig.disk->async_delete_files(storage, {}, keep);
        rig.disk->async_stop_torrent(storage, [&] { ++plain; });
        rig.disk->async_release_files(storage, [&] { ++plain; });
        rig.disk->async_clear_piece(storage, lt::piece_index_t(2), [&](lt::piece_index_t) { ++plain; });
        // Both numbers are exact, so a job answered twice by then fails the test just as an
        // unanswered one does.
        QVERIFY(rig.runUntil([&] { return errors.size() == 4 && plain == 3; }));
        // A write to an idle worker, without submit_jobs(): the session
        // need not call it again.
        rig.write(4, 16384, written);
        QVERIFY(rig.runUntil([&] { return written == 1; }));
        for (const lt::error_code &error : errors)
            QCOMPARE(error, lt::error_code(boost::asio::error::operation_aborted));
        // Answered jobs must also have left the count; one still counted here would show
        // bookkeeping that misses the path after abort().
        QCOMPARE(rig.counter(lt::counters::num_jobs), std::int64_t(0));
    }

    // The queue's jobs and the blocks of its write buffers, while the worker
    // is held in a job, and once it has run them (the buffers are kept).
    void statisticsCountTheQueue()
    {
        Rig rig;
        // Without the hold the worker could finish jobs between the calls below, and the figures
        // would depend on timing.
        QVERIFY(rig.hold());
        // The held job is part of num_jobs but not of the queued jobs, so it is read first and
        // added to the expected total.
        const std::int64_t running = rig.counter(lt::counters::num_running_disk_jobs);
        std::atomic<int> written{0};
        rig.write(1, 16384, written);
        rig.write(2, 8192, written);
        bool cleared = false;
        rig.disk->async_clear_piece(rig.index(), lt::piece_index_t(5), [&](lt::piece_index_t) { cleared = true; });
        // Two writes and one clear are waiting, which makes three queued jobs, two of them writes.
        QCOMPARE(rig.counter(lt::counters::queued_disk_jobs), std::int64_t(3));
        QCOMPARE(rig.counter(lt::counters::num_write_jobs), std::int64_t(2));
        QCOMPARE(rig.counter(lt::counters::num_jobs), 3 + running);
        // Blocks are of 16384 bytes: the first write fills one, and the second, with 8192 bytes,
        // still counts as a whole one.
        QCOMPARE(rig.counter(lt::counters::disk_blocks_in_use), std::int64_t(2));
        rig.letGo();
        rig.disk->submit_jobs();
        QVERIFY(rig.runUntil([&] { return written == 2 && cleared; }));
        QCOMPARE(rig.counter(lt::counters::queued_disk_jobs), std::int64_t(0));
        QCOMPARE(rig.counter(lt::counters::num_jobs), std::int64_t(0));
        // No job is left, so blocks still in use can only be buffers kept for later writes.
        QVERIFY(rig.counter(lt::counters::disk_blocks_in_use) > 0);
    }

    // Written pieces of 16 MiB, three at a time: the buffers kept for the
    // next writes hold at most 16 MiB, not one piece each.
    void spareBuffersBoundedByBytes()
    {
        Rig rig;
        // Keeps all three writes waiting together, so three buffers exist at once. Otherwise the
        // first could be finished and its buffer used again for the next piece.
        QVERIFY(rig.hold());
        constexpr int kPiece = 16 << 20;
        std::atomic<int> written{0};
        for (int piece = 0; piece < 3; ++piece)
            rig.write(piece, kPiece, written);
        rig.letGo();
        rig.disk->submit_jobs();
        QVERIFY(rig.runUntil([&] { return written == 3; }));
        // One piece is 16777216 bytes, or 1024 blocks. Keeping all three buffers would give 3072
        // blocks and fail, and keeping none would fail the lower bound.
        const std::int64_t kept = rig.counter(lt::counters::disk_blocks_in_use) * 16384;
        QVERIFY2(kept > 0 && kept <= kPiece, qPrintable(QString::number(kept)));
    }

    // Another program puts a link to a file of the user's in place of a
    // written payload file, even just as the file would be opened by name:
    // what a peer is sent and what a piece is hashed from are read through
    // the file checked, never through the link.
    void readsOnlyTheCheckedFile_data()
    {
        QTest::addColumn<QString>("job");
        QTest::newRow("a peer's read") << "read";
        QTest::newRow("a piece's hash") << "hash";
    }
    void readsOnlyTheCheckedFile()
    {
        QFETCH(QString, job);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        constexpr int kPiece = 16384;
        // Two pieces each for the payload and the user's file. Their contents must differ, or the
        // comparisons below couldn't tell which file was read.
        const QByteArray payload = TestSupport::PatternData::bytes(21, 2 * kPiece);
        const QByteArray users = TestSupport::PatternData::bytes(22, 2 * kPiece);
        const QString outside = dir.filePath("users-own.bin");
        {
            // The inner scope closes the file, so its bytes are written out before anything links
            // to it.
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(users), qint64(users.size()));
        }
        // Must equal the save path joined with the name given to add_file() below, as this is the
        // file that the link replaces.
        const QString path = dir.filePath("game/setup.exe");
        // Made beside the file and renamed over it in one step.
        const auto putLink = [&] {
            const QString swap = path + ".swap";
            // Does nothing once the link is in place, so it can be called for every open. rename()
            // replaces the file in one step, and the name is never missing in between.
            if (!QFileInfo(path).isSymLink() && QFile::link(outside, swap))
                std::rename(QFile::encodeName(swap).constData(), QFile::encodeName(path).constData());
        };
        // Changed only between jobs, as the back-end reads it while it runs one. It is false
        // during the writes so that they meet an ordinary file.
        bool atOpen = false;
        lt::file_storage files;
        files.add_file("game/setup.exe", 2 * kPiece);
        files.set_piece_length(kPiece);
        files.set_num_pieces(2);
        // The factory refers to `path`, `atOpen` and `putLink`, all declared before the rig and so
        // destroyed after it and its worker.
        Rig rig(files, dir.path().toStdString(), [&](lt::io_context &completions, std::shared_future<void> release) {
            return std::make_unique<ByNameBackEnd>(completions, std::move(release), path, kPiece, [&] {
                if (atOpen)
                    putLink();
            });
        });
        std::atomic<int> written{0};
        // The back-end stores nothing, so the payload file has to be written by the disk thread
        // itself. The pieces cover bytes 0 to 16383 and 16384 to 32767.
        rig.write(0, payload.left(kPiece), written);
        rig.write(1, payload.mid(kPiece), written);
        rig.disk->submit_jobs();
        QVERIFY(rig.runUntil([&] { return written == 2; }));

        // What the job gives for the first piece: its bytes, or its hash.
        const auto expected = [&job](const QByteArray &bytes) {
            if (job == "read")
                return bytes.left(kPiece);
            const lt::sha1_hash hash = lt::hasher(bytes.constData(), kPiece).final();
            return QByteArray(hash.data(), int(hash.size()));
        };
        // Both kinds of job ask for piece 0 and leave their result in `given`, so the checks below
        // serve both rows. Returns false if no answer came in time.
        const auto runJob = [&](QByteArray &given, lt::storage_error &error) {
            bool answered = false;
            if (job == "read") {
                rig.disk->async_read(rig.index(), lt::peer_request{lt::piece_index_t(0), 0, kPiece},
                                     [&](lt::disk_buffer_holder buffer, const lt::storage_error &failure) {
                                         // A failed read may come with an empty holder, which
                                         // becomes an empty array here.
                                         given = QByteArray(buffer.data(), buffer ? int(buffer.size()) : 0);
                                         error = failure;
                                         answered = true;
                                     },
                                     {});
            } else {
                rig.disk->async_hash(rig.index(), lt::piece_index_t(0), {}, lt::disk_interface::v1_hash,
                                     [&](lt::piece_index_t, const lt::sha1_hash &hash, const lt::storage_error &failure) {
                                         given = QByteArray(hash.data(), int(hash.size()));
                                         error = failure;
                                         answered = true;
                                     });
            }
            return rig.runUntil([&] { return answered; });
        };

        // The link appears as the file would be opened by its name.
        atOpen = true;
        QByteArray given;
        lt::storage_error error;
        QVERIFY(runJob(given, error));
        QVERIFY2(!error, error.ec.message().c_str());
        // Had the job opened the file by name, the hook would have put the link there first and
        // the user's bytes would have come back.
        QCOMPARE(given, expected(payload));

        // The link stands there before the job.
        atOpen = false;
        // Needed if the first job never reached the back-end's open, since the hook then never
        // ran. Otherwise the link is already there and this does nothing.
        putLink();
        QVERIFY(QFileInfo(path).isSymLink());
        QVERIFY(runJob(given, error));
        // ELOOP is what open() reports for a symbolic link when told not to follow it. The job
        // must fail with it and not fall back to opening by name.
        QCOMPARE(error.ec, lt::error_code(ELOOP, boost::system::generic_category()));
        QVERIFY(given != expected(users));
        QFile file(outside);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The user's file must also be unchanged: nothing may have been written through the link.
        QCOMPARE(file.readAll(), users);
    }

    // Pieces hashed on several threads while the queue goes on, through the
    // files written here (kept open, or let go as before a check, then opened
    // again one part at a time): each hash is of its own piece, one running
    // across two files too; a write queued after the hashes is not held up by
    // them, and a stop queued after them is answered once they are.
    void hashesBesideTheQueue_data()
    {
        QTest::addColumn<bool>("letGo");
        QTest::newRow("files kept open") << false;
        QTest::newRow("files let go") << true;
    }
    void hashesBesideTheQueue()
    {
        QFETCH(bool, letGo);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        constexpr int kPiece = 8 << 20;
        constexpr int kHashed = 4;
        lt::file_storage files;
        // With 8 MiB pieces the first file holds 12 MiB and the second the other 28 MiB of 40.
        // Piece 1 covers 8 to 16 MiB, so it takes 4 MiB from each file.
        files.add_file("game/first.bin", kPiece + kPiece / 2);
        files.add_file("game/second.bin", (kHashed + 1) * kPiece - (kPiece + kPiece / 2));
        files.set_piece_length(kPiece);
        files.set_num_pieces(kHashed + 1);
        Rig rig(files, dir.path().toStdString());
        // Has to be set before the first hash is queued, so that four threads may work on the four
        // pieces.
        rig.settings.set_int(lt::settings_pack::hashing_threads, kHashed);
        const QByteArray payload = TestSupport::PatternData::bytes(31, (kHashed + 1) * kPiece);
        std::atomic<int> written{0};
        // Writes five pieces though only four are hashed; the last is left for the late write.
        for (int piece = 0; piece <= kHashed; ++piece)
            rig.write(piece, payload.mid(piece * kPiece, kPiece), written);
        rig.disk->submit_jobs();
        QVERIFY(rig.runUntil([&] { return written == kHashed + 1; }));
        // Queued ahead of the hashes and not waited for, so they find the files let go and must
        // open them again.
        if (letGo)
            rig.disk->async_release_files(rig.index(), [] {});

        QStringList answers;
        // Hashes may finish in any order, so each result is stored under the piece number that its
        // callback names. A result given for the wrong piece then fails the comparison at the end.
        std::vector<lt::sha1_hash> hashes(kHashed);
        std::vector<lt::storage_error> errors(kHashed);
        for (int piece = 0; piece < kHashed; ++piece) {
            rig.disk->async_hash(rig.index(), lt::piece_index_t(piece), {}, lt::disk_interface::v1_hash,
                                 [&](lt::piece_index_t hashed, const lt::sha1_hash &hash,
                                     const lt::storage_error &error) {
                                     hashes[std::size_t(static_cast<int>(hashed))] = hash;
                                     errors[std::size_t(static_cast<int>(hashed))] = error;
                                     answers.append(QStringLiteral("hash"));
                                 });
        }
        // Goes to piece 4, which no hash reads, so it can't change an expected value. At 16 KiB
        // against 8 MiB per hash, it has far less to do than any of them.
        const QByteArray late(16384, 'x');
        rig.disk->async_write(rig.index(), lt::peer_request{lt::piece_index_t(kHashed), 0, int(late.size())},
                              late.constData(), {},
                              [&](const lt::storage_error &) { answers.append(QStringLiteral("write")); }, {});
        rig.disk->async_stop_torrent(rig.index(), [&] { answers.append(QStringLiteral("stop")); });
        rig.disk->submit_jobs();
        // Four hashes, one write and one stop make six answers.
        QVERIFY(rig.runUntil([&] { return answers.size() == kHashed + 2; }));
        // The write need only come before the last hash, not before all of them: in "hash write
        // hash hash hash stop" it stands at 1 and the last hash at 4.
        QVERIFY2(answers.indexOf(QStringLiteral("write")) < answers.lastIndexOf(QStringLiteral("hash")),
                 qPrintable(answers.join(' ')));
        // The stop must wait for hashes running on other threads too, as its answer means that
        // work on the torrent has ended.
        QCOMPARE(answers.last(), QStringLiteral("stop"));
        for (int piece = 0; piece < kHashed; ++piece) {
            QVERIFY2(!errors[std::size_t(piece)], errors[std::size_t(piece)].ec.message().c_str());
            // Compares with a hash taken directly from memory; piece 2, for example, starts at
            // byte 16777216 of the payload.
            QCOMPARE(hashes[std::size_t(piece)], lt::hasher(payload.constData() + piece * kPiece, kPiece).final());
        }
    }

    // A session destroyed with torrents still at work on the disk thread:
    // their stop jobs' results run before the disk thread goes (run under
    // scripts/sanitize, a result left to the disk thread's destruction was
    // a use after free).
    void sessionDestroyedWithTorrent_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::newRow("just added") << "added";
        QTest::newRow("resume data checked") << "checked";
        QTest::newRow("seeding") << "seeding";
    }
    void sessionDestroyedWithTorrent()
    {
        QFETCH(QString, moment);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TorrentSeeder::Files files;
        for (int i = 0; i < 4; ++i)
            files.append({QStringLiteral("f%1.bin").arg(i), TestSupport::PatternData::bytes(i, 1 << 20)});
        const QByteArray torrent = TorrentSeeder::makeTorrent(dir.path(), "game", files);
        lt::error_code error;
        // Parsed once and shared by all the rounds; each round adds it to a new session.
        const auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(torrent.constData(), torrent.size()),
                                                             error, lt::from_span);
        QVERIFY(!error);
        // How far the disk thread has got when the session goes differs from run to run, so
        // repeating gives an unlucky order more chances to occur.
        for (int round = 0; round < 12; ++round) {
            lt::settings_pack pack;
            pack.set_str(lt::settings_pack::listen_interfaces, "");
            // Peer discovery and port mapping are off, so the rounds depend on local disk work and
            // not on the network around them.
            pack.set_bool(lt::settings_pack::enable_dht, false);
            pack.set_bool(lt::settings_pack::enable_lsd, false);
            pack.set_bool(lt::settings_pack::enable_upnp, false);
            pack.set_bool(lt::settings_pack::enable_natpmp, false);
            lt::session_params params(std::move(pack));
            // The session builds its own disk thread through this factory, so neither the rig nor
            // the test back-end takes part here.
            params.disk_io_constructor = &WorkerDiskIo::create;
            auto session = std::make_unique<lt::session>(std::move(params));
            lt::add_torrent_params add;
            add.ti = info;
            add.save_path = dir.path().toStdString();
            const lt::torrent_handle handle = session->add_torrent(add, error);
            QVERIFY(!error);
            // The "added" row matches neither branch and goes straight on, so the session is
            // destroyed while the first checks may still be queued or running.
            if (moment == "checked")
                QTRY_VERIFY_WITH_TIMEOUT(handle.status({}).state != lt::torrent_status::checking_resume_data, 30000);
            else if (moment == "seeding")
                QTRY_VERIFY_WITH_TIMEOUT(handle.status({}).state == lt::torrent_status::seeding, 30000);
            // Blocks until the session has shut down, disk thread included. The handle is still in
            // scope but doesn't keep the torrent alive, and it isn't used again.
            session.reset();
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestWorkerDiskIo)

#include "tst_workerdiskio.moc"
