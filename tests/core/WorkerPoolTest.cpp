#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/WorkerPool.h"

TEST(WorkerPool, RunsEveryIterationOnceRunAfterRun)
{
    for (int workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        Mox::WorkerPool pool(workers);
        EXPECT_EQ(pool.Workers(), workers);
        // Cold and hot in turns: workers asleep and workers spinning both take part.
        std::unique_ptr<Mox::WorkerPool::Hot> hot;
        for (int round = 0; round < 200; ++round) {
            if (round % 20 == 0) {
                hot = hot ? nullptr : std::make_unique<Mox::WorkerPool::Hot>(pool);
            }
            const int count = round % 9;
            std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count));
            pool.Run(count, [&calls](int i) { calls[static_cast<std::size_t>(i)].fetch_add(1); });
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "round " << round << " iteration " << i;
            }
        }
    }
}

TEST(WorkerPool, RangesCoverEveryIterationOnce)
{
    for (int workers : {0, 3}) {
        Mox::WorkerPool pool(workers);
        for (int count : {0, 1, 2, 7, 8, 9, 240}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(count) + " iterations");
            std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count));
            std::atomic<int> empty{0};
            pool.RunRanges(count, [&](int begin, int end) {
                empty += begin >= end ? 1 : 0;
                for (int i = begin; i < end; ++i) {
                    calls[static_cast<std::size_t>(i)].fetch_add(1);
                }
            });
            EXPECT_EQ(empty.load(), 0);
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "iteration " << i;
            }
        }
    }
}

TEST(WorkerPool, IterationsRunSideBySide)
{
    // Each of the two iterations waits for the other to have started: with one
    // worker beside the caller both get in; run one after the other they
    // would wait for the deadline.
    Mox::WorkerPool pool(1);
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    std::set<std::thread::id> threads;
    bool bothIn = true;
    pool.Run(2, [&](int) {
        std::unique_lock<std::mutex> guard(lock);
        ++started;
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        bothIn = changed.wait_for(guard, std::chrono::seconds(20), [&] { return started == 2; }) && bothIn;
    });
    EXPECT_TRUE(bothIn);
    EXPECT_EQ(threads.size(), 2u);
}

TEST(WorkerPool, WorkersSleepAsSoonAsALoopIsOverUnlessThePoolIsHot)
{
    // A worker that spins between loops costs a core; only a hot pool may.
    auto allAsleep = [](const Mox::WorkerPool& pool) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pool.SleepingWorkers() != pool.Workers()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };
    Mox::WorkerPool pool(3);
    std::atomic<int> calls{0};
    for (int round = 0; round < 20; ++round) {
        pool.Run(8, [&](int) { calls.fetch_add(1); });
        ASSERT_TRUE(allAsleep(pool)) << "round " << round;
    }
    {
        const Mox::WorkerPool::Hot hot(pool);
        pool.Run(8, [&](int) { calls.fetch_add(1); });
        pool.Run(8, [&](int) { calls.fetch_add(1); });
    }
    // Dropping the pool's hold sends spinning workers to sleep (they would
    // also give up after their spin, but a cold pool must not wait for that).
    EXPECT_TRUE(allAsleep(pool));
    pool.Run(8, [&](int) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 23 * 8);
}

TEST(WorkerPool, WorkersForLeavesTheCallerAPiece)
{
    EXPECT_EQ(Mox::WorkerPool::WorkersFor(0, 3), 0);
    EXPECT_EQ(Mox::WorkerPool::WorkersFor(1, 3), 0);
    EXPECT_LE(Mox::WorkerPool::WorkersFor(6, 3), 3);
    EXPECT_LE(Mox::WorkerPool::WorkersFor(2, 3), 1);
}
