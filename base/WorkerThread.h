#pragma once
// A thread that does one job for the window (a download, an unpacking) and
// tells whether it has ended. The object waits for the thread when it goes
// away.
#include <atomic>
#include <functional>
#include <thread>

class CWorkerThread {
public:
    // Starts `body` at once; throws std::system_error when no thread can be made.
    explicit CWorkerThread(std::function<void()> body)
        : m_thread([this, body = std::move(body)] {
              body();
              m_bFinished.store(true, std::memory_order_release);
          }) {}
    ~CWorkerThread() { m_thread.join(); }
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    bool HasFinished() const { return m_bFinished.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_bFinished{false};
    std::thread m_thread;
};
