#include "core/WorkerPool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Mox {

WorkerPool::WorkerPool(int workers)
{
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([this] { Work(); });
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        published.store(~std::uint64_t{0}, std::memory_order_release);
    }
    wake.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
}

void WorkerPool::RunRanges(int count, const std::function<void(int, int)>& job)
{
    if (count <= 0) {
        return;
    }
    // Two ranges per thread even out iterations of unequal cost.
    const int ranges = std::min(count, 2 * (Workers() + 1));
    Run(ranges, [&](int k) {
        const auto begin = static_cast<long long>(count) * k / ranges;
        const auto end = static_cast<long long>(count) * (k + 1) / ranges;
        job(static_cast<int>(begin), static_cast<int>(end));
    });
}

int WorkerPool::WorkersFor(int pieces, int limit)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(0, std::min({pieces - 1, cores - 1, limit}));
}

template <class Condition>
void WorkerPool::SpinWhile(const Condition& condition)
{
    // The clock is read every few dozen turns; a turn is a pause hint.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int turn = 1; condition(); ++turn) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
        if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            return;
        }
    }
}

void WorkerPool::Drain(const std::function<void(int)>& current, std::uint64_t loop)
{
    for (;;) {
        int i = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            // A worker that woke late for a loop that is over takes nothing.
            if (generation != loop || next >= count) {
                return;
            }
            i = next++;
        }
        current(i);
        std::lock_guard<std::mutex> guard(lock);
        if (++finished == count) {
            done.notify_all();
        }
    }
}

void WorkerPool::Run(int count_, const std::function<void(int)>& job_)
{
    if (count_ <= 0) {
        return;
    }
    if (threads.empty() || count_ == 1) {
        for (int i = 0; i < count_; ++i) {
            job_(i);
        }
        return;
    }
    std::uint64_t loop = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        job = &job_;
        count = count_;
        next = 0;
        finished = 0;
        loop = ++generation;
        published.store(loop, std::memory_order_release);
    }
    wake.notify_all();
    Drain(job_, loop);
    // Every call has returned; a worker that wakes later finds the loop over.
    SpinWhile([&] { return finished.load(std::memory_order_acquire) != count_; });
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [this] { return finished == count; });
    job = nullptr;
}

void WorkerPool::Work()
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        guard.unlock();
        SpinWhile([&] { return published.load(std::memory_order_acquire) == seen; });
        guard.lock();
        wake.wait(guard, [&] { return stopping || (generation != seen && job != nullptr); });
        if (stopping) {
            return;
        }
        seen = generation;
        const std::function<void(int)>* current = job;
        guard.unlock();
        Drain(*current, seen);
        guard.lock();
    }
}

}  // namespace Mox
