#include "torrent/TaskThreads.h"

#include <system_error>
#include <utility>

TaskThreads::~TaskThreads()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void TaskThreads::run(std::function<void()> task, int limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool another = m_tasks.size() + 1 > m_waiting && m_threads.size() < std::size_t(limit);
    // Room made first: only the thread's start may fail once the task is in.
    if (another)
        m_threads.reserve(m_threads.size() + 1);
    m_tasks.push_back(std::move(task));
    if (another) {
        try {
            m_threads.emplace_back([this] { serve(); });
        } catch (const std::system_error &) {
            // The system has no thread to spare: the threads there are
            // take the task, or the caller does.
            if (m_threads.empty()) {
                std::function<void()> own = std::move(m_tasks.back());
                m_tasks.pop_back();
                lock.unlock();
                own();
                return;
            }
        }
    }
    lock.unlock();
    m_wake.notify_one();
}

void TaskThreads::serve()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_waiting;
        m_wake.wait(lock, [this] { return m_ending || !m_tasks.empty(); });
        --m_waiting;
        if (m_tasks.empty())
            return;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        // Whatever the task holds goes before the next one is waited for.
        task = nullptr;
        lock.lock();
    }
}
