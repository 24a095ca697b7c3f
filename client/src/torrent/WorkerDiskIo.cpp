#include "torrent/WorkerDiskIo.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/storage_defs.hpp>

#include <utility>

std::unique_ptr<lt::disk_interface> WorkerDiskIo::create(lt::io_context &ios, const lt::settings_interface &settings,
                                                         lt::counters &counters)
{
    return std::make_unique<WorkerDiskIo>(ios, settings, counters);
}

WorkerDiskIo::WorkerDiskIo(lt::io_context &ios, const lt::settings_interface &settings, lt::counters &counters)
    : m_ios(ios),
      m_settings(settings),
      m_completionsWork(boost::asio::make_work_guard(m_completions)),
      m_backEnd(lt::posix_disk_io_constructor(m_completions, settings, counters)),
      m_worker([this] { run(); })
{
}

WorkerDiskIo::~WorkerDiskIo()
{
    abort(true);
    // The back-end's storages go before the back-end itself.
    m_backEndStorages.clear();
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
             priorities = params.priorities, infoHash = params.info_hash](lt::disk_interface &backEnd) {
        const lt::storage_params copy(*files, mappedFiles, path, mode, priorities, infoHash);
        m_backEndStorages[storage] = backEnd.new_torrent(copy, {});
    });
    return lt::storage_holder(storage, *this);
}

void WorkerDiskIo::remove_torrent(lt::storage_index_t storage)
{
    // Queued after the storage's last job, so its index is free again only
    // for jobs that run after the removal.
    enqueue([this, storage](lt::disk_interface &) { m_backEndStorages.erase(storage); });
    m_freeStorages.push_back(storage);
}

lt::storage_index_t WorkerDiskIo::backEndStorage(lt::storage_index_t storage) const
{
    return m_backEndStorages.at(storage);
}

void WorkerDiskIo::async_read(lt::storage_index_t storage, const lt::peer_request &request,
                              std::function<void(lt::disk_buffer_holder, const lt::storage_error &)> handler,
                              lt::disk_job_flags_t flags)
{
    enqueue([this, storage, request, handler = std::move(handler), flags](lt::disk_interface &backEnd) mutable {
        backEnd.async_read(backEndStorage(storage), request, std::move(handler), flags);
    });
}

bool WorkerDiskIo::async_write(lt::storage_index_t storage, const lt::peer_request &request, const char *buffer,
                               std::shared_ptr<lt::disk_observer> observer,
                               std::function<void(const lt::storage_error &)> handler, lt::disk_job_flags_t flags)
{
    const std::int64_t limit = m_settings.get_int(lt::settings_pack::max_queued_disk_bytes);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The caller's buffer is its own again once this returns: the bytes are
    // copied, onto the queued write they follow if there is one.
    Write *last = m_jobs.empty() ? nullptr : m_jobs.back().write.get();
    if (last && last->storage == storage && last->request.piece == request.piece
        && last->request.start + last->request.length == request.start && last->flags == flags) {
        last->bytes.insert(last->bytes.end(), buffer, buffer + request.length);
        last->request.length += request.length;
        last->handlers.push_back(std::move(handler));
    } else {
        auto write = std::make_unique<Write>(
            Write{storage, request, flags, std::vector<char>(buffer, buffer + request.length), {}});
        write->handlers.push_back(std::move(handler));
        m_jobs.push_back(Job{{}, std::move(write)});
    }
    m_queuedWriteBytes += request.length;
    m_writeLimit = limit;
    // A block arrives at a time: the worker wakes once per batch.
    m_wakePending = true;
    if (m_queuedWriteBytes <= limit)
        return false;
    if (observer)
        m_waitingObservers.push_back(observer);
    return true;
}

void WorkerDiskIo::runWrite(Write &write)
{
    m_backEnd->async_write(
        backEndStorage(write.storage), write.request, write.bytes.data(), {},
        [handlers = std::move(write.handlers)](const lt::storage_error &error) {
            for (const auto &handler : handlers)
                handler(error);
        },
        write.flags);
    writeDone(write.request.length);
}

void WorkerDiskIo::async_hash(
    lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> blockHashes,
    lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha1_hash &, const lt::storage_error &)> handler)
{
    enqueue([this, storage, piece, blockHashes, flags, handler = std::move(handler)](lt::disk_interface &backEnd) mutable {
        backEnd.async_hash(backEndStorage(storage), piece, blockHashes, flags, std::move(handler));
    });
}

void WorkerDiskIo::async_hash2(
    lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
    std::function<void(lt::piece_index_t, const lt::sha256_hash &, const lt::storage_error &)> handler)
{
    enqueue([this, storage, piece, offset, flags, handler = std::move(handler)](lt::disk_interface &backEnd) mutable {
        backEnd.async_hash2(backEndStorage(storage), piece, offset, flags, std::move(handler));
    });
}

void WorkerDiskIo::async_move_storage(
    lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
    std::function<void(lt::status_t, const std::string &, const lt::storage_error &)> handler)
{
    enqueue([this, storage, path = std::move(path), flags, handler = std::move(handler)](
                lt::disk_interface &backEnd) mutable {
        backEnd.async_move_storage(backEndStorage(storage), std::move(path), flags, std::move(handler));
    });
}

void WorkerDiskIo::async_release_files(lt::storage_index_t storage, std::function<void()> handler)
{
    enqueue([this, storage, handler = std::move(handler)](lt::disk_interface &backEnd) mutable {
        backEnd.async_release_files(backEndStorage(storage), std::move(handler));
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
             handler = std::move(handler)](lt::disk_interface &backEnd) mutable {
        backEnd.async_check_files(backEndStorage(storage), resume.get(), std::move(links), std::move(handler));
    });
}

void WorkerDiskIo::async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler)
{
    // Its handler runs after every job queued before it.
    enqueue([this, storage, handler = std::move(handler)](lt::disk_interface &backEnd) mutable {
        backEnd.async_stop_torrent(backEndStorage(storage), std::move(handler));
    });
}

void WorkerDiskIo::async_rename_file(
    lt::storage_index_t storage, lt::file_index_t index, std::string name,
    std::function<void(const std::string &, lt::file_index_t, const lt::storage_error &)> handler)
{
    enqueue([this, storage, index, name = std::move(name), handler = std::move(handler)](
                lt::disk_interface &backEnd) mutable {
        backEnd.async_rename_file(backEndStorage(storage), index, std::move(name), std::move(handler));
    });
}

void WorkerDiskIo::async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                                      std::function<void(const lt::storage_error &)> handler)
{
    enqueue([this, storage, options, handler = std::move(handler)](lt::disk_interface &backEnd) mutable {
        backEnd.async_delete_files(backEndStorage(storage), options, std::move(handler));
    });
}

void WorkerDiskIo::async_set_file_priority(
    lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities,
    std::function<void(const lt::storage_error &, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
        handler)
{
    enqueue([this, storage, priorities = std::move(priorities), handler = std::move(handler)](
                lt::disk_interface &backEnd) mutable {
        backEnd.async_set_file_priority(backEndStorage(storage), std::move(priorities), std::move(handler));
    });
}

void WorkerDiskIo::async_clear_piece(lt::storage_index_t storage, lt::piece_index_t piece,
                                     std::function<void(lt::piece_index_t)> handler)
{
    enqueue([this, storage, piece, handler = std::move(handler)](lt::disk_interface &backEnd) mutable {
        backEnd.async_clear_piece(backEndStorage(storage), piece, std::move(handler));
    });
}

// The plain-file back-end keeps no counters and no open files of its own.
void WorkerDiskIo::update_stats_counters(lt::counters &) const
{
}

std::vector<lt::open_file_state> WorkerDiskIo::get_status(lt::storage_index_t) const
{
    return {};
}

void WorkerDiskIo::abort(bool wait)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // The queued jobs still run: their writes land before the session ends.
    if (wait && m_worker.joinable())
        m_worker.join();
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
    enqueue([](lt::disk_interface &backEnd) { backEnd.settings_updated(); });
}

void WorkerDiskIo::enqueue(std::function<void(lt::disk_interface &)> call)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(Job{std::move(call), nullptr});
    }
    m_wake.notify_one();
}

void WorkerDiskIo::writeDone(int bytes)
{
    std::vector<std::weak_ptr<lt::disk_observer>> drained;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
    std::deque<Job> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            batch.swap(m_jobs);
        }
        for (Job &job : batch) {
            if (job.write)
                runWrite(*job.write);
            else
                job.call(*m_backEnd);
        }
        batch.clear();
        postCompletions();
    }
}

void WorkerDiskIo::postCompletions()
{
    if (m_completionsPosted.exchange(true))
        return;
    lt::post(m_ios, [this] {
        // Cleared first: completions queued while these run post again.
        m_completionsPosted = false;
        m_completions.poll();
    });
}
