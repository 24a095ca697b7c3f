#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads that run the tasks handed to them in the order given, each task
// on the first thread free. A thread is started when a task finds none
// waiting, up to the limit the task brings; the threads end with the
// object, once every task handed over has run. A task must not throw.
class TaskThreads final
{
public:
    TaskThreads() = default;
    ~TaskThreads();
    TaskThreads(const TaskThreads &) = delete;
    TaskThreads &operator=(const TaskThreads &) = delete;

    // When no thread exists and none can be started, the task runs here, in
    // the caller. Throws (the task not taken) only when memory runs out.
    void run(std::function<void()> task, int limit);

private:
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::thread> m_threads;
    // Threads waiting for a task.
    std::size_t m_waiting = 0;
    bool m_ending = false;
};
