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

    int Workers() const { return static_cast<int>(threads.size()); }

    // Threads worth having besides the caller for `pieces` pieces of work on
    // this machine, at most `limit`.
    static int WorkersFor(int pieces, int limit);

private:
    void Work();
    // Takes iterations of loop `loop` until none is left or the loop is over.
    void Drain(const std::function<void(int)>& current, std::uint64_t loop);

    // Spins while `condition` holds, for at most kSpin.
    template <class Condition>
    static void SpinWhile(const Condition& condition);

    // A frame runs several loops in quick succession: a thread that has
    // finished one spins this long for the next (or for the last calls of
    // its own) before it sleeps, as waking a sleeping thread takes longer
    // than most loops.
    static constexpr std::chrono::microseconds kSpin{250};

    std::mutex lock;  // guards job, count, next, finished, generation, stopping
    std::condition_variable wake;
    std::condition_variable done;
    const std::function<void(int)>* job = nullptr;
    int count = 0;
    int next = 0;
    std::atomic<int> finished{0};
    // Counts the loops; a loop's iterations are taken only while it is the current one.
    std::uint64_t generation = 0;
    // The generation, read without the lock by spinning threads.
    std::atomic<std::uint64_t> published{0};
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace Mox
