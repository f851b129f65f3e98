/*
 * Checks the life cycle of a looping thread: Run is repeated between BeforeLoop and AfterLoop,
 * Stop takes effect between iterations, and Start works again afterwards. Recorder counts what the
 * loop does under a mutex, and the tests wait on that count instead of sleeping, so they do not
 * depend on the machine's speed. Holding an iteration inside Run gives a test a fixed moment at
 * which to call Stop or Start. A Recorder has to be stopped and joined before it leaves scope,
 * because the loop calls its overrides and uses its mutex.
 */
#include "core/LoopingThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "tests/support/ThreadCount.h"

namespace {

// Limits the waits on the condition variable, so a loop that hangs makes a test fail instead of
// blocking the run.
constexpr auto kDeadline = std::chrono::seconds(10);

// Records its hooks and iterations; an iteration can be held until released.
class Recorder : public Mox::LoopingThread {
public:
    void Run() override
    {
        // A unique_lock, because the wait below must give up the mutex; otherwise Release could
        // never get in to end the hold.
        std::unique_lock<std::mutex> lock(mutex);
        ++iterations;
        ids.push_back(boost::this_thread::get_id());
        // Wakes a test waiting for a count. Both sides share this condition variable, so each
        // rechecks its own predicate.
        changed.notify_all();
        if (holdAt == iterations)
            changed.wait_for(lock, kDeadline, [this] { return holdAt != iterations; });
    }
    void BeforeLoop() override { Note("before"); }
    void AfterLoop() override { Note("after"); }

    // Iteration `n` waits inside Run until Release.
    void HoldAt(int n)
    {
        // Set this before iteration n begins, as Run looks at it just once per iteration. Counting
        // starts at 1.
        std::lock_guard<std::mutex> lock(mutex);
        holdAt = n;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The count never equals -1, so this ends the current hold and prevents another.
        holdAt = -1;
        changed.notify_all();
    }
    bool WaitForIterations(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Uses >= because the loop may have run past n by the time the waiting test wakes. False
        // means the deadline passed.
        return changed.wait_for(lock, kDeadline, [&] { return iterations >= n; });
    }
    int Iterations()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return iterations;
    }
    std::vector<std::string> Hooks()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return hooks;
    }
    std::vector<boost::thread::id> Ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }

private:
    void Note(const char* hook)
    {
        std::lock_guard<std::mutex> lock(mutex);
        hooks.emplace_back(hook);
    }

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    int iterations = 0;
    int holdAt = -1;
    std::vector<std::string> hooks;
    std::vector<boost::thread::id> ids;
};

}  // namespace

TEST(LoopingThread, LoopsUntilStoppedBetweenItsHooks)
{
    Recorder thread;
    thread.Start();
    ASSERT_TRUE(thread.WaitForIterations(50));
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop();
    ASSERT_TRUE(thread.TimedJoin(10000));
    EXPECT_FALSE(thread.IsRunning());
    // Safe to compare in full only after the join, when AfterLoop has run.
    EXPECT_EQ(thread.Hooks(), (std::vector<std::string>{"before", "after"}));
    const int stoppedAt = thread.Iterations();
    EXPECT_GE(stoppedAt, 50);
}

TEST(LoopingThread, StopFinishesTheCurrentIterationFirst)
{
    Recorder thread;
    thread.HoldAt(3);
    thread.Start();
    ASSERT_TRUE(thread.WaitForIterations(3));
    thread.Stop();
    EXPECT_FALSE(thread.TimedJoin(20));  // iteration 3 is still inside Run
    EXPECT_TRUE(thread.IsRunning());
    thread.Release();
    ASSERT_TRUE(thread.TimedJoin(10000));
    // The count was 3 when Stop was called; a fourth iteration would mean that the loop did not
    // look at the stop request before going on.
    EXPECT_EQ(thread.Iterations(), 3);
}

TEST(LoopingThread, StopThenStartBeforeTheLoopNoticedKeepsTheSameThread)
{
    Recorder thread;
    thread.HoldAt(2);
    thread.Start();
    ASSERT_TRUE(thread.WaitForIterations(2));
    thread.Stop();
    thread.Start();  // still running: only re-arms the loop
    // Released only after both calls, so the loop never gets to see the state between Stop and
    // Start.
    thread.Release();
    ASSERT_TRUE(thread.WaitForIterations(20));
    EXPECT_TRUE(thread.IsRunning());

    thread.Stop();
    ASSERT_TRUE(thread.TimedJoin(10000));
    // One BeforeLoop/AfterLoop pair: no second thread was started.
    EXPECT_EQ(thread.Hooks(), (std::vector<std::string>{"before", "after"}));
    const std::vector<boost::thread::id> ids = thread.Ids();
    for (const boost::thread::id& id : ids)
        EXPECT_EQ(id, ids.front());
}

TEST(LoopingThread, RestartsAfterItStopped)
{
    Recorder thread;
    thread.Start();
    ASSERT_TRUE(thread.WaitForIterations(5));
    thread.Stop();
    ASSERT_TRUE(thread.TimedJoin(10000));
    const int firstRun = thread.Iterations();

    thread.Start();  // Stop cleared the loop flag; Start re-arms it
    // The Recorder keeps its count across runs, so progress in the second run is measured from
    // where the first ended.
    ASSERT_TRUE(thread.WaitForIterations(firstRun + 5));
    thread.Stop();
    ASSERT_TRUE(thread.TimedJoin(10000));
    EXPECT_EQ(thread.Hooks(), (std::vector<std::string>{"before", "after", "before", "after"}));
}

TEST(LoopingThread, TimedJoinOnANeverStartedThreadReturnsAtOnce)
{
    Recorder thread;
    const auto before = std::chrono::steady_clock::now();
    // With no thread to wait for, the join succeeds at once; the generous timeout would show up in
    // the time check below.
    EXPECT_TRUE(thread.TimedJoin(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(thread.Iterations(), 0);
    EXPECT_TRUE(thread.Hooks().empty());
}

TEST(LoopingThread, LeavesNoThreadBehind)
{
    // The process may already have other threads, so the count is compared with this starting
    // value and not with 1. Ten rounds make a thread leaked per object stand out.
    const int before = vlxtest::CountThreads();
    for (int i = 0; i < 10; ++i) {
        Recorder thread;
        thread.Start();
        ASSERT_TRUE(thread.WaitForIterations(3));
        thread.Stop();
        ASSERT_TRUE(thread.TimedJoin(10000));
    }
    EXPECT_EQ(vlxtest::ThreadsSettledAt(before), before);
}
