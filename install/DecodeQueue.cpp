#include "install/DecodeQueue.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "base/WorkerPool.h"
#include "install/Timing.h"

namespace {

// Blocks of data that wait for decoding, all entries together, and for one
// entry: one thread decodes an entry, so more of its data waiting would only
// be lost when the program is killed.
constexpr std::size_t kMostBlocks = 32;
constexpr std::size_t kMostBlocksPerEntry = 4;
// Entries whose decoding has not ended, for each thread of the pool: as many
// as the pool queues (so that handing one over never waits there).
constexpr std::size_t kUnfinishedPerThread = 4;

}  // namespace

struct DecodeQueue::Entry {
    Job job;
    std::uint64_t bytes = 0;  // what its decoding may write
    std::list<std::unique_ptr<Entry>>::iterator self;
    std::deque<std::vector<char>> blocks;  // data that waits for decoding
    bool complete = false;                 // no more data comes
    bool cut = false;                      // ... and some never came
    bool ended = false;                    // the decoding has ended
};

// An entry's data as its blocks come.
class DecodeQueue::EntryData final : public StoredData {
public:
    EntryData(DecodeQueue& queue, Entry& entry) : m_queue(queue), m_entry(entry) {}

    std::int64_t Read(char* buffer, std::size_t size) override {
        std::unique_lock<std::mutex> lock(m_queue.m_lock);
        m_queue.m_data.wait(lock, [&] {
            return !m_entry.blocks.empty() || m_entry.complete || m_queue.m_bStop.load();
        });
        if (m_queue.m_bStop.load() || (m_entry.blocks.empty() && m_entry.cut)) {
            return -1;
        }
        if (m_entry.blocks.empty()) {
            return 0;
        }
        std::vector<char>& block = m_entry.blocks.front();
        const std::size_t n = std::min(size, block.size() - m_nUsed);
        std::memcpy(buffer, block.data() + m_nUsed, n);
        m_nUsed += n;
        if (m_nUsed == block.size()) {
            block.clear();
            m_queue.m_free.push_back(std::move(block));
            m_entry.blocks.pop_front();
            m_nUsed = 0;
            m_queue.m_room.notify_all();
        }
        return static_cast<std::int64_t>(n);
    }

private:
    DecodeQueue& m_queue;
    Entry& m_entry;
    std::size_t m_nUsed = 0;  // of the first block
};

DecodeQueue::DecodeQueue(WorkerPool& pool) : m_pool(pool) {}

DecodeQueue::~DecodeQueue() {
    Stop();
    if (m_pCurrent != nullptr) {
        EndFeeding(true);
    }
    Wait();
}

DecodeQueue::Begun DecodeQueue::Begin(Job job, std::uint64_t bytes,
                                      const std::function<bool(std::uint64_t)>& admit) {
    Entry* begun = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const std::size_t mostUnfinished = kUnfinishedPerThread * m_pool.Size();
        const bool room = m_room.wait_for(lock, kLongestDecodeWait, [&] {
            return m_nUnfinished < mostUnfinished || m_bStop.load();
        });
        if (!room || m_bStop.load()) {
            return Begun::GivenUp;
        }
        if (admit && !admit(m_nPendingBytes)) {
            return Begun::NotAdmitted;
        }
        auto entry = std::make_unique<Entry>();
        entry->job = std::move(job);
        entry->bytes = bytes;
        begun = entry.get();
        m_entries.push_front(std::move(entry));
        begun->self = m_entries.begin();
        ++m_nUnfinished;
        m_nPendingBytes += bytes;
    }
    m_pCurrent = begun;
    m_pool.Submit([this, begun](std::size_t worker) { Run(*begun, worker); });
    return Begun::Yes;
}

bool DecodeQueue::Feed(const char* data, std::size_t size) {
    while (size > 0) {
        if (m_filling.capacity() == 0) {
            std::unique_lock<std::mutex> lock(m_lock);
            if (!TakeBlock(lock)) {
                lock.unlock();
                Cut();
                return false;
            }
        }
        const std::size_t n = std::min(size, kZipChunkSize - m_filling.size());
        m_filling.insert(m_filling.end(), data, data + n);
        data += n;
        size -= n;
        if (m_filling.size() == kZipChunkSize) {
            PassBlock();
        }
    }
    return true;
}

bool DecodeQueue::TakeBlock(std::unique_lock<std::mutex>& lock) {
    // The entry's data goes nowhere else: it waits for the decoding, which
    // frees blocks as long as it goes on.
    m_room.wait(lock, [&] {
        const bool entryRoom = m_pCurrent->blocks.size() < kMostBlocksPerEntry;
        return (entryRoom && (!m_free.empty() || m_nBlocks < kMostBlocks)) || m_bStop.load();
    });
    if (m_bStop.load()) {
        return false;
    }
    if (!m_free.empty()) {
        m_filling = std::move(m_free.back());
        m_free.pop_back();
    } else {
        m_filling.reserve(kZipChunkSize);
        ++m_nBlocks;
    }
    return true;
}

void DecodeQueue::PassBlock() {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_pCurrent->ended) {
        // Its decoding failed already: the data is of no use.
        m_filling.clear();
        m_free.push_back(std::move(m_filling));
    } else {
        m_pCurrent->blocks.push_back(std::move(m_filling));
        m_data.notify_all();
    }
    m_filling = std::vector<char>();
}

void DecodeQueue::End() {
    if (m_pCurrent != nullptr && !m_filling.empty()) {
        PassBlock();
    }
    EndFeeding(false);
}

void DecodeQueue::Cut() {
    EndFeeding(true);
}

void DecodeQueue::EndFeeding(bool cut) {
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_filling.capacity() > 0) {
        m_filling.clear();
        m_free.push_back(std::move(m_filling));
        m_filling = std::vector<char>();
    }
    Entry* const entry = std::exchange(m_pCurrent, nullptr);
    if (entry == nullptr) {
        return;
    }
    entry->complete = true;
    entry->cut = cut;
    m_data.notify_all();
    ForgetIfDone(*entry);
}

void DecodeQueue::Stop() {
    m_bStop.store(true);
    const std::lock_guard<std::mutex> lock(m_lock);
    m_data.notify_all();
    m_room.notify_all();
}

void DecodeQueue::Wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_room.wait(lock, [this] { return m_nUnfinished == 0; });
}

void DecodeQueue::Run(Entry& entry, std::size_t worker) {
    {
        EntryData data(*this, entry);
        entry.job(data, worker);
    }
    const std::lock_guard<std::mutex> lock(m_lock);
    entry.ended = true;
    // What still waits for it is of no use.
    for (std::vector<char>& block : entry.blocks) {
        block.clear();
        m_free.push_back(std::move(block));
    }
    entry.blocks.clear();
    --m_nUnfinished;
    m_nPendingBytes -= entry.bytes;
    m_room.notify_all();
    ForgetIfDone(entry);
}

void DecodeQueue::ForgetIfDone(Entry& entry) {
    if (entry.ended && entry.complete) {
        m_entries.erase(entry.self);
    }
}
