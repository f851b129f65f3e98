#include "core/WorkerPool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Mox {

namespace {

// One turn of a spin-wait: tells the core that this thread only waits (on x86 a pause hint).
inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

}  // namespace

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
        stopping.store(true);
        // New: spinning workers stop spinning and find `stopping`.
        state.store(state.load() + 2);
    }
    wake.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
}

WorkerPool::Hot::Hot(WorkerPool& pool_) : pool(pool_)
{
    pool.hot.fetch_add(1);
}

WorkerPool::Hot::~Hot()
{
    const auto until = std::chrono::steady_clock::now() + kCoolDown;
    pool.coolUntil.store(until.time_since_epoch().count());
    pool.hot.fetch_sub(1);
}

int WorkerPool::RangeCount(int count_) const
{
    // Two ranges per thread even out iterations of unequal cost.
    return std::max(0, std::min(count_, 2 * (Workers() + 1)));
}

void WorkerPool::RunNumberedRanges(int count_, const std::function<void(int, int, int)>& job_)
{
    const int ranges = RangeCount(count_);
    Run(ranges, [&](int k) {
        const auto begin = static_cast<long long>(count_) * k / ranges;
        const auto end = static_cast<long long>(count_) * (k + 1) / ranges;
        job_(k, static_cast<int>(begin), static_cast<int>(end));
    });
}

void WorkerPool::RunRanges(int count_, const std::function<void(int, int)>& job_)
{
    RunNumberedRanges(count_, [&](int, int begin, int end) { job_(begin, end); });
}

void WorkerPool::RunOn(WorkerPool* pool, int count, const std::function<void(int)>& job)
{
    if (pool) {
        pool->Run(count, job);
        return;
    }
    for (int i = 0; i < count; ++i)
        job(i);
}

void WorkerPool::RunRangesOn(WorkerPool* pool, int count, const std::function<void(int, int)>& job)
{
    if (pool)
        pool->RunRanges(count, job);
    else if (count > 0)
        job(0, count);
}

int WorkerPool::WorkersFor(int pieces, int limit)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(0, std::min({pieces - 1, cores - 1, limit}));
}

template <class Condition>
bool WorkerPool::SpinWhile(const Condition& condition)
{
    // The clock is read every few dozen turns; a turn is a pause hint.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int turn = 1; condition(); ++turn) {
        Relax();
        if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            return !condition();
        }
    }
    return true;
}

void WorkerPool::Drain()
{
    for (;;) {
        const int i = next.fetch_add(1);
        if (i >= count) {
            return;
        }
        (*job)(i);
        if (finished.fetch_add(1) + 1 == count && callerSleeping.load()) {
            // The caller checks `finished` under the lock before it waits.
            std::lock_guard<std::mutex> guard(lock);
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
    // Closed while the loop is set up; workers still leaving the last loop
    // are waited for (they only found it over).
    const std::uint64_t closed = state.load() + 1;
    state.store(closed);
    while (active.load() != 0) {
        Relax();
    }
    job = &job_;
    count = count_;
    next.store(0);
    finished.store(0);
    state.store(closed + 1);
    if (sleepingWorkers.load() > 0) {
        // A worker that announced its sleep checks the state under the lock.
        { std::lock_guard<std::mutex> guard(lock); }
        wake.notify_all();
    }
    Drain();
    if (!SpinWhile([&] { return finished.load() != count_; })) {
        callerSleeping.store(true);
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [&] { return finished.load() == count_; });
        callerSleeping.store(false);
    }
}

void WorkerPool::Work()
{
    std::uint64_t seen = 0;
    for (;;) {
        auto unchanged = [&] {
            const std::uint64_t s = state.load();
            return s == seen || (s & 1) != 0;
        };
        // Spins only while the pool is hot (or cooling down); sleeps at once
        // when it is not, or when it went cold while spinning.
        auto warm = [&] {
            return hot.load() > 0 || std::chrono::steady_clock::now().time_since_epoch().count() < coolUntil.load();
        };
        if (!SpinWhile([&] { return unchanged() && warm(); }) || unchanged()) {
            sleepingWorkers.fetch_add(1);
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return stopping || !unchanged(); });
            sleepingWorkers.fetch_sub(1);
        }
        if (stopping.load()) {
            return;
        }
        const std::uint64_t loop = state.load();
        if (loop == seen || (loop & 1) != 0) {
            continue;
        }
        active.fetch_add(1);
        // The loop may have closed before this worker counted itself in.
        if (state.load() == loop) {
            Drain();
        }
        active.fetch_sub(1);
        seen = loop;
    }
}

}  // namespace Mox
