// The pool that decodes a package's entries side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/WorkerPool.h"
#include "test_support.h"

TEST(WorkerPool, JobsRunSideBySideEachOnItsOwnWorkerAndWaitWaitsForThemAll) {
    WorkerPool pool(3);
    ASSERT_EQ(pool.Size(), 3u);
    // Three jobs that each wait until all three run: they finish only if they
    // run at the same time, and each names a worker of its own.
    std::atomic<int> running{0};
    std::atomic<int> finished{0};
    std::mutex lock;
    std::set<std::size_t> workers;
    for (int i = 0; i < 3; ++i) {
        pool.Submit([&](std::size_t worker) {
            {
                const std::lock_guard<std::mutex> guard(lock);
                workers.insert(worker);
            }
            ++running;
            EXPECT_TRUE(test::WaitFor([&] { return running == 3; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
    }
    pool.Wait();
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(workers, (std::set<std::size_t>{0, 1, 2}));
}

TEST(WorkerPool, ASubmitterWaitsWhileManyJobsWaitAndTheEndRunsWhatIsLeft) {
    std::atomic<int> submitted{0};
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    int submittedWhileHeld = 0;
    {
        WorkerPool pool(1);
        // The first job holds the only worker for a while.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            submittedWhileHeld = submitted;
            release = true;
        });
        for (int i = 0; i < 100; ++i) {
            pool.Submit([&](std::size_t) {
                while (!release) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ++done;
            });
            ++submitted;
        }
        releaser.join();
    }
    // The submitter could not run far ahead of the held worker, and every job
    // ran before the pool was gone.
    EXPECT_LT(submittedWhileHeld, 10);
    EXPECT_EQ(done, 100);
}
