#pragma once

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

    int Workers() const { return static_cast<int>(threads.size()); }

    // Threads worth having besides the caller for `pieces` pieces of work on
    // this machine, at most `limit`.
    static int WorkersFor(int pieces, int limit);

private:
    void Work();
    // Takes iterations of the current loop until none is left.
    void Drain(const std::function<void(int)>& current, int total);

    std::mutex lock;  // guards job, count, next, finished, busy, generation, stopping
    std::condition_variable wake;
    std::condition_variable done;
    const std::function<void(int)>* job = nullptr;
    int count = 0;
    int next = 0;
    int finished = 0;
    // Workers inside the current loop.
    int busy = 0;
    std::uint64_t generation = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace Mox
