#pragma once
// A few threads, one for each core of the machine, that run independent jobs
// (the entries of a package, for instance) side by side.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // A job is given which of the pool's threads runs it (0 to Size() - 1), so
    // that it can use that thread's buffers.
    using Job = std::function<void(std::size_t worker)>;

    // As many threads as the machine has cores; `threads` when not 0.
    explicit WorkerPool(std::size_t threads = 0);
    // Runs the jobs that still wait, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The threads a job may run on; at least 1.
    std::size_t Size() const { return m_threads.empty() ? 1 : m_threads.size(); }
    // Whether any thread of its own could be started.
    bool HasThreads() const { return !m_threads.empty(); }

    // Queues `job`. While a few jobs for each thread wait already, it waits
    // for room, so that what waits stays small. Without threads (none could be
    // started) the job runs here.
    void Submit(Job job);
    // Waits until every job submitted so far has ended.
    void Wait();

private:
    void Run(std::size_t worker);

    std::mutex m_lock;
    std::condition_variable m_work;  // a job waits, or the pool ends
    std::condition_variable m_room;  // a job was taken or has ended
    std::deque<Job> m_jobs;
    std::size_t m_nRunning = 0;
    bool m_bEnding = false;
    std::vector<std::thread> m_threads;
};
