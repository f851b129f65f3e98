#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Mox {

// A fixed set of threads that runs the iterations of a loop together with the
// thread that asks for it, for work that splits into independent pieces (the
// stereo pairs of a frame, the cameras' undistortion maps). Owned by one
// object; Run is called from one thread at a time.
class WorkerPool {
public:
    // `workers` threads besides the caller (none: Run runs everything itself).
    explicit WorkerPool(int workers);
    // Stops and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Calls job(i) once for every i in 0 .. count - 1, on the workers and the
    // calling thread; returns when all calls have returned. `job` must not throw.
    void Run(int count, const std::function<void(int)>& job);

    // Calls job(begin, end) on consecutive ranges that cover 0 .. count - 1
    // once, a few per thread, for loops of many small iterations.
    void RunRanges(int count, const std::function<void(int, int)>& job);
    // The same ranges numbered: job(range, begin, end) for range 0 .. RangeCount(count) - 1
    // in order, for loops that gather each range's results and join them in order.
    void RunNumberedRanges(int count, const std::function<void(int, int, int)>& job);
    int RangeCount(int count) const;
    // Run and RunRanges on `pool`, or on the calling thread alone when there is none (a step
    // too small to be worth waking the workers for).
    static void RunOn(WorkerPool* pool, int count, const std::function<void(int)>& job);
    static void RunRangesOn(WorkerPool* pool, int count, const std::function<void(int, int)>& job);

    int Workers() const { return static_cast<int>(threads.size()); }
    // Workers asleep now (for checks of the spin's cost).
    int SleepingWorkers() const { return sleepingWorkers.load(); }

    // Holds the pool hot for a run of loops in quick succession (one frame's
    // detection step): meanwhile a worker that has finished a loop spins a
    // while for the next. Otherwise a worker sleeps once a loop is over, and
    // kCoolDown after the last holder is gone, so the time between steps
    // costs (almost) no CPU. Cheap to make: it wakes no one (the next Run does).
    class Hot {
    public:
        explicit Hot(WorkerPool& pool);
        ~Hot();
        Hot(const Hot&) = delete;
        Hot& operator=(const Hot&) = delete;

    private:
        WorkerPool& pool;
    };

    // Threads worth having besides the caller for `pieces` pieces of work on
    // this machine, at most `limit`.
    static int WorkersFor(int pieces, int limit);

private:
    void Work();
    // Takes iterations of the current loop until none is left.
    void Drain();
    // Spins while `condition` holds, for at most kSpin; false when it still holds.
    template <class Condition>
    static bool SpinWhile(const Condition& condition);

    // A frame runs several loops in quick succession: while the pool is hot
    // a worker that has finished one spins this long for the next before it
    // sleeps, as waking a sleeping thread takes longer than most loops. The
    // caller spins as long for the last calls of its own loop.
    static constexpr std::chrono::microseconds kSpin{250};
    // Waking the workers costs the first loop of a step some 40 µs on a busy
    // machine: a step that follows at once (free-running replay) finds them
    // still awake, at 5 × 50 µs of CPU per step otherwise.
    static constexpr std::chrono::microseconds kCoolDown{50};

    // Iterations are taken without a lock. `state` is 2 g while loop g is
    // open and odd while Run sets the next one up, which it does only when
    // no worker is inside a loop (`active`): a worker that comes late for a
    // loop sees the state changed and takes nothing.
    std::atomic<std::uint64_t> state{0};
    std::atomic<int> active{0};
    const std::function<void(int)>* job = nullptr;  // written only while the state is odd
    int count = 0;                                  // likewise
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> hot{0};  // Hot holders
    // Steady-clock ticks until which workers still spin after the last holder went.
    std::atomic<std::int64_t> coolUntil{0};

    // Sleeping: workers wait on `wake` for the state to change, the caller on
    // `done` for the last call to return; each side announces that it sleeps
    // before it checks, under `lock`, what it waits for.
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    std::atomic<int> sleepingWorkers{0};
    std::atomic<bool> callerSleeping{false};
    std::vector<std::thread> threads;
};

}  // namespace Mox
