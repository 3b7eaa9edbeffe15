#include "base/WorkerPool.h"

#include <algorithm>
#include <system_error>

namespace {

// Jobs that may wait for each thread: enough that no thread idles while the
// next job is being made ready.
constexpr std::size_t kQueuedPerThread = 4;
// More threads than this gain nothing on what one package asks of the disk.
constexpr std::size_t kMostThreads = 8;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) {
        threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
    }
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, i] { Run(i); });
        }
    } catch (const std::system_error&) {
        // Fewer threads, or none: jobs then run on the thread that submits them.
    }
}

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_bEnding = true;
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

void WorkerPool::Submit(Job job) {
    if (m_threads.empty()) {
        job(0);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_room.wait(lock, [this] { return m_jobs.size() < kQueuedPerThread * m_threads.size(); });
        m_jobs.push_back(std::move(job));
    }
    m_work.notify_one();
}

void WorkerPool::Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_room.wait(lock, [this] { return m_jobs.empty() && m_nRunning == 0; });
}

void WorkerPool::Run(std::size_t worker) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_work.wait(lock, [this] { return m_bEnding || !m_jobs.empty(); });
        if (m_jobs.empty()) {
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_nRunning;
        lock.unlock();
        m_room.notify_all();
        job(worker);
        lock.lock();
        --m_nRunning;
        m_room.notify_all();
    }
}
