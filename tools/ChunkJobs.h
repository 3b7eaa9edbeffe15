#pragma once
// The chunks of large files, deflated on every thread of the pipeline: the
// thread that reads a large file cuts it into content-defined chunks and
// queues each one here; every thread of the pipeline takes queued chunks
// before it takes another file, and the reading thread hands the chunks'
// data on in their order. Each chunk is deflated from the bytes of the file
// before it (deflate's window) and its own alone, so the data is the same
// whatever thread deflates it. The chunks queued or waiting
// to be handed on stay under a bound.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Digest.h"

namespace pack {

// One chunk: its bytes, and once it is done, its compressed data.
struct ChunkJob {
    std::string input;       // given up once done
    std::string window;      // the file's bytes before it (kChunkWindow at most)
    std::uint64_t size = 0;  // of the input
    bool last = false;       // it ends the file, and its data the deflate stream
    std::atomic<bool> cancelled{false};

    // Once done:
    std::string output;
    Sha256Digest sha256{};  // of the input
    std::uint32_t crc = 0;  // of the input
    bool copied = false;    // its data came from the previous package
    bool failed = false;
    bool done = false;  // read and set under the lock of ChunkJobs
};

class ChunkJobs {
public:
    // `run` does a job; `most` bounds the bytes of the chunks queued and not
    // yet handed on; `readers` large files will be read.
    ChunkJobs(std::function<void(ChunkJob&)> run, std::uint64_t most, std::size_t readers);

    // A change that WaitPast waits for: a job done, room made, a reader's
    // end, the stop.
    std::uint64_t Generation() const;
    // Waits until something changed since `generation`, or the jobs stop.
    void WaitPast(std::uint64_t generation);

    // Whether a chunk of `size` bytes may be queued now.
    bool HasRoom(std::uint64_t size) const;
    // Queues the job; its `size` counts against the bound until Release.
    void Add(std::shared_ptr<ChunkJob> job);
    // The job's bytes were handed on (or given up).
    void Release(std::uint64_t size);
    bool IsDone(const ChunkJob& job) const;

    // Does the first queued job here; false when none waits.
    bool RunOne();

    // A reader of a large file ends: until each has, threads out of files
    // keep taking chunks (HelpWhileReading).
    void EndReading();
    // Takes queued jobs until every reader ended and none waits, or the jobs
    // stop.
    void HelpWhileReading();

    // Ends the waiting: queued jobs are given up.
    void Stop();
    bool Stopped() const;

private:
    void Changed();

    const std::function<void(ChunkJob&)> run_;
    const std::uint64_t most_;
    mutable std::mutex lock_;
    // The readers wait for what they queued, the other threads for jobs: a
    // job queued wakes one thread, not every one (a large file has
    // thousands of chunks).
    std::condition_variable changed_;
    std::condition_variable queued_job_;
    std::deque<std::shared_ptr<ChunkJob>> queued_;
    std::uint64_t held_ = 0;  // bytes of jobs queued and not yet released
    std::uint64_t generation_ = 0;
    std::size_t readers_;  // large files not yet read to their end
    bool stopped_ = false;
};

}  // namespace pack
