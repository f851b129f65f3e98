#include "core/WorkerPool.h"

#include <algorithm>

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
    }
    wake.notify_all();
    for (std::thread& t : threads) {
        t.join();
    }
}

int WorkerPool::WorkersFor(int pieces, int limit)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(0, std::min({pieces - 1, cores - 1, limit}));
}

void WorkerPool::Drain(const std::function<void(int)>& current, int total)
{
    for (;;) {
        int i = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (next >= total) {
                return;
            }
            i = next++;
        }
        current(i);
        std::lock_guard<std::mutex> guard(lock);
        if (++finished == total) {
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
    {
        std::lock_guard<std::mutex> guard(lock);
        job = &job_;
        count = count_;
        next = 0;
        finished = 0;
        ++generation;
    }
    wake.notify_all();
    Drain(job_, count_);
    // Every call has returned and no worker still holds this loop's job.
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [this] { return finished == count && busy == 0; });
    job = nullptr;
}

void WorkerPool::Work()
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [&] { return stopping || (generation != seen && job != nullptr); });
        if (stopping) {
            return;
        }
        seen = generation;
        const std::function<void(int)>* current = job;
        const int total = count;
        ++busy;
        guard.unlock();
        Drain(*current, total);
        guard.lock();
        if (--busy == 0) {
            done.notify_all();
        }
    }
}

}  // namespace Mox
