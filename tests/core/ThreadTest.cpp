/*
 * Checks the life of a Mox::Thread (start, join, restart, failure inside the body) and the
 * SetTimeSlice call. The thread tests derive a class whose Run blocks, throws or joins itself,
 * then watch it from the test thread through IsRunning and TimedJoin. State shared with a running
 * body sits behind a mutex, or is read after a successful join. The time slice test compares what
 * was asked for with what the kernel reports about the calling thread.
 */
#include "core/Thread.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "tests/support/ThreadCount.h"

namespace {

// Bounds the waits inside GatedThread, so that a broken thread class gives a failed check instead
// of a test run that hangs.
constexpr auto kDeadline = std::chrono::seconds(10);

// A body that counts its runs and can be held inside Run until released.
class GatedThread : public Mox::Thread {
public:
    // The wait gives up the mutex, so Open, Runs and RunnerId can get in while the body is held.
    // The predicate is tested before sleeping, so an Open that came before Start is not lost.
    void Run() override
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++runs;
        runnerId = boost::this_thread::get_id();
        changed.notify_all();
        changed.wait_for(lock, kDeadline, [this] { return open; });
    }

    // Nothing closes the gate again: once opened, later runs of the same object pass straight
    // through, which the restart tests rely on.
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

    bool WaitForRuns(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Succeeds at count or more runs. The condition variable also carries the signal from
        // Open, so a wake-up alone proves nothing and the predicate decides.
        return changed.wait_for(lock, kDeadline, [&] { return runs >= count; });
    }

    int Runs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }

    boost::thread::id RunnerId()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runnerId;
    }

private:
    std::mutex mutex;  // guards runs, runnerId, open
    std::condition_variable changed;
    int runs = 0;
    boost::thread::id runnerId;
    bool open = false;
};

}  // namespace

TEST(Thread, RunsItsBodyOnceAndIgnoresStartWhileRunning)
{
    GatedThread thread;
    EXPECT_FALSE(thread.IsRunning());
    thread.Start();
    EXPECT_TRUE(thread.IsRunning());
    // Run must have stored its id before it is compared. A default id belongs to no thread and
    // would differ from the caller's as well, so the next check would pass without proving
    // anything.
    ASSERT_TRUE(thread.WaitForRuns(1));
    EXPECT_NE(thread.RunnerId(), boost::this_thread::get_id());

    thread.Start();  // still running: no second thread
    EXPECT_FALSE(thread.TimedJoin(20));  // the body is held in Run
    EXPECT_TRUE(thread.IsRunning());

    thread.Open();
    EXPECT_TRUE(thread.TimedJoin(10000));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.Runs(), 1);
}

TEST(Thread, RestartsAFinishedThread)
{
    GatedThread thread;
    thread.Open();
    thread.Start();
    ASSERT_TRUE(thread.TimedJoin(10000));
    EXPECT_FALSE(thread.IsRunning());

    thread.Start();
    ASSERT_TRUE(thread.TimedJoin(10000));
    EXPECT_EQ(thread.Runs(), 2);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, TimedJoinOnANeverStartedThreadReturnsAtOnce)
{
    GatedThread thread;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread.TimedJoin(5000));
    // The bound lies far below the timeout that was passed, so a join that waited it out would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(thread.Runs(), 0);
}

TEST(Thread, TimedJoinFromItselfRaisesTheResourceError)
{
    class SelfJoiner : public Mox::Thread {
    public:
        void Run() override
        {
            std::lock_guard<std::mutex> lock(mutex);
            try {
                TimedJoin(1000);
                // Reached if the join returns normally; the text lacks the expected phrase, so the
                // check below fails and prints it.
                message = "no exception";
            } catch (const boost::thread_resource_error& e) {
                message = e.what();
            }
        }
        std::mutex mutex;  // guards message
        std::string message;
    };

    SelfJoiner thread;
    thread.Start();
    ASSERT_TRUE(thread.TimedJoin(10000));
    std::lock_guard<std::mutex> lock(thread.mutex);
    EXPECT_NE(thread.message.find("boost thread: trying joining itself"), std::string::npos) << thread.message;
}

TEST(Thread, AnExceptionFromTheBodyEndsOnlyThatThread)
{
    class Thrower : public Mox::Thread {
    public:
        void Run() override { throw std::runtime_error("bad frame"); }
    };
    Thrower thread;
    // Capturing starts before the thread does, as the body may fail at once, and it is read after
    // the join, when the thread has written its message.
    testing::internal::CaptureStderr();
    thread.Start();
    ASSERT_TRUE(thread.TimedJoin(10000));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad frame"), std::string::npos);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, LeavesNoThreadBehind)
{
    // The count is a baseline, as the process may already have other threads. Twenty rounds of two
    // runs make 40 threads, so even one left behind per round would show clearly.
    const int before = vlxtest::CountThreads();
    for (int i = 0; i < 20; ++i) {
        GatedThread thread;
        thread.Open();
        thread.Start();
        ASSERT_TRUE(thread.TimedJoin(10000));
        thread.Start();  // restart discards the finished thread object
        ASSERT_TRUE(thread.TimedJoin(10000));
    }
    EXPECT_EQ(vlxtest::ThreadsSettledAt(before), before);
}

namespace {

// The slice the kernel holds for a thread, from /proc/self/task/<tid>/sched; 0 when unknown.
long long SliceOfThisThread()
{
    std::ifstream in("/proc/self/task/" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "/sched");
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 is a prefix test. For "se.slice : 100000" the number is parsed
        // after the colon, leading blanks skipped, giving 100000.
        if (line.rfind("se.slice", 0) == 0)
            return std::atoll(line.c_str() + line.find(':') + 1);
    }
    return 0;
}

}  // namespace

// A thread asks for short slices and gets the default back; its nice value stays. A kernel
// without such requests refuses and leaves the thread as it was.
TEST(TimeSlice, IsSetAndResetKeepingTheNiceValue)
{
    // The changes are made on a thread of their own, so they end with it and do not affect the
    // scheduling of later tests.
    std::thread([] {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        const long long before = SliceOfThisThread();
        if (!Mox::SetTimeSlice(100000)) {
            EXPECT_EQ(SliceOfThisThread(), before);
            return;
        }
        EXPECT_EQ(SliceOfThisThread(), 100000);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        EXPECT_TRUE(Mox::SetTimeSlice(0));
        // Compared with the slice read at the start, so the test assumes no particular default.
        EXPECT_EQ(SliceOfThisThread(), before);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);

        // A thread that must not preempt when woken runs in the batch policy until reset.
        ASSERT_TRUE(Mox::SetTimeSlice(100000, false));
        EXPECT_EQ(sched_getscheduler(0), SCHED_BATCH);
        EXPECT_EQ(SliceOfThisThread(), 100000);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
        EXPECT_TRUE(Mox::SetTimeSlice(0));
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        EXPECT_EQ(SliceOfThisThread(), before);
    }).join();
}
