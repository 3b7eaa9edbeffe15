#pragma once
// Hands the data of a package's entries, as one thread receives it, to jobs
// that decode it on a pool of threads. Memory stays bounded whatever the
// entries' sizes: a fixed number of blocks of data wait for the decoding, all
// entries together, and only a few entries for each thread are unfinished at
// once. The stream that unpacks a package while it downloads and the range
// fetch of a patch update both feed their entries through one.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "archive/ZipDecoder.h"

class WorkerPool;

class DecodeQueue {
public:
    // Decodes one entry's data, which it reads through `data`, on the pool's
    // thread `worker`. The data fails to read once the queue stops, and where
    // the entry was cut short.
    using Job = std::function<void(StoredData& data, std::size_t worker)>;

    // The pool must have threads of its own: a job that ran on the feeding
    // thread would wait for data that only that thread delivers.
    explicit DecodeQueue(WorkerPool& pool);
    // Stops, and waits for the jobs.
    ~DecodeQueue();
    DecodeQueue(const DecodeQueue&) = delete;
    DecodeQueue& operator=(const DecodeQueue&) = delete;

    enum class Begun {
        Yes,
        NotAdmitted,  // `admit` refused it: nothing was begun, and the queue goes on
        GivenUp       // stopped, or no room came in time: nothing was begun
    };
    // Begins the next entry: its data is what Feed hands over until End or
    // Cut, and `job` decodes it. `bytes` is what the job may write; `admit`,
    // when given, decides with what the unfinished entries may still write
    // whether this one may begin. While too many entries are unfinished it
    // waits for one to end, kLongestDecodeWait at most: the feeding thread
    // must not be held up for longer.
    Begun Begin(Job job, std::uint64_t bytes,
                const std::function<bool(std::uint64_t pending)>& admit = {});
    // The current entry's next data. False once the queue stops: the entry is
    // cut then.
    bool Feed(const char* data, std::size_t size);
    // The current entry's data is all there.
    void End();
    // The current entry's data stops short: its job fails to read the rest.
    void Cut();
    // Has the jobs fail to read anything more, at once. Any thread.
    void Stop();
    bool Stopped() const { return m_bStop.load(); }
    // Waits until every job begun so far has ended.
    void Wait();

private:
    struct Entry;
    class EntryData;

    bool TakeBlock(std::unique_lock<std::mutex>& lock);
    void PassBlock();
    // The feeding of the current entry is over, whole or not.
    void EndFeeding(bool cut);
    void Run(Entry& entry, std::size_t worker);
    // Forgets an entry once its job has ended and its feeding is over.
    void ForgetIfDone(Entry& entry);

    WorkerPool& m_pool;

    // Only on the feeding thread.
    Entry* m_pCurrent = nullptr;
    std::vector<char> m_filling;  // the block that the current entry's data fills

    // Guarded by m_lock.
    std::mutex m_lock;
    std::condition_variable m_data;  // a block came for an entry, or its data ended
    std::condition_variable m_room;  // a block is free, or an entry's decoding ended
    std::list<std::unique_ptr<Entry>> m_entries;
    std::vector<std::vector<char>> m_free;  // blocks to fill again
    std::size_t m_nBlocks = 0;              // blocks made
    std::size_t m_nUnfinished = 0;          // entries whose decoding has not ended
    std::uint64_t m_nPendingBytes = 0;      // what those may still write

    std::atomic<bool> m_bStop{false};
};
