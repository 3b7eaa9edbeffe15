/*
 * Threads share one job queue and its counters under a single mutex. Add wakes one thread to take
 * a job, while finished jobs, released bytes and ended readers raise a generation number that
 * wakes the threads waiting for progress. Such a thread reads Generation first, then checks its
 * condition, then calls WaitPast, so a change in between is not missed.
 */
#include "tools/ChunkJobs.h"

#include <utility>

namespace pack {

ChunkJobs::ChunkJobs(std::function<void(ChunkJob&)> run, std::uint64_t most, std::size_t readers)
    : run_(std::move(run)), most_(most), readers_(readers) {}

std::uint64_t ChunkJobs::Generation() const {
    const std::lock_guard<std::mutex> lock(lock_);
    return generation_;
}

void ChunkJobs::WaitPast(std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(lock_);
    // If 5 was passed and the count is already 6, this returns without sleeping.
    changed_.wait(lock, [&] { return stopped_ || generation_ != generation; });
}

bool ChunkJobs::HasRoom(std::uint64_t size) const {
    const std::lock_guard<std::mutex> lock(lock_);
    // Reaching the bound exactly is allowed: with 20 held and a bound of 24, 4 fits and 5 does
    // not.
    return held_ + size <= most_;
}

void ChunkJobs::Add(std::shared_ptr<ChunkJob> job) {
    {
        const std::lock_guard<std::mutex> lock(lock_);
        held_ += job->size;
        queued_.push_back(std::move(job));
    }
    queued_job_.notify_one();
}

void ChunkJobs::Release(std::uint64_t size) {
    {
        const std::lock_guard<std::mutex> lock(lock_);
        held_ -= size;
    }
    Changed();
}

bool ChunkJobs::IsDone(const ChunkJob& job) const {
    const std::lock_guard<std::mutex> lock(lock_);
    return job.done;
}

bool ChunkJobs::RunOne() {
    std::shared_ptr<ChunkJob> job;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        if (queued_.empty() || stopped_) {
            return false;
        }
        job = std::move(queued_.front());
        queued_.pop_front();
    }
    // Runs unlocked, so other threads can queue and take jobs meanwhile. A cancelled job skips the
    // work but is still marked done.
    if (!job->cancelled) {
        run_(*job);
    }
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // Setting this under the lock makes the job's results visible to a thread that sees IsDone
        // return true.
        job->done = true;
    }
    Changed();
    return true;
}

void ChunkJobs::EndReading() {
    {
        const std::lock_guard<std::mutex> lock(lock_);
        --readers_;
    }
    queued_job_.notify_all();
    Changed();
}

void ChunkJobs::HelpWhileReading() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(lock_);
            queued_job_.wait(lock,
                             [this] { return stopped_ || readers_ == 0 || !queued_.empty(); });
            if (stopped_ || (readers_ == 0 && queued_.empty())) {
                return;
            }
        }
        // Another thread may have taken the job since the lock was dropped; the false result is
        // ignored and the loop waits again.
        RunOne();
    }
}

void ChunkJobs::Stop() {
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stopped_ = true;
    }
    changed_.notify_all();
    queued_job_.notify_all();
}

bool ChunkJobs::Stopped() const {
    const std::lock_guard<std::mutex> lock(lock_);
    return stopped_;
}

void ChunkJobs::Changed() {
    {
        const std::lock_guard<std::mutex> lock(lock_);
        ++generation_;
    }
    changed_.notify_all();
}

}  // namespace pack
