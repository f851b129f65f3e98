#include "core/Thread.h"

#include <cerrno>
#include <exception>
#include <iostream>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "core/Clock.h"

namespace Mox {

Thread::Thread() = default;

Thread::~Thread()
{
    std::lock_guard<std::mutex> lock(startLock);
    if (handle && handle->joinable()) {
        // A body that has returned only has its exit left: joining it is
        // immediate and frees the thread now. A running body is not ours to
        // wait for.
        if (running.load() || handle->get_id() == boost::this_thread::get_id())
            handle->detach();
        else
            handle->join();
    }
}

void Thread::Start()
{
    if (running.load())
        return;
    std::lock_guard<std::mutex> lock(startLock);
    if (handle) {
        if (handle->joinable())
            handle->detach();
        handle.reset();
    }
    running.store(true);
    hasHandle.store(true);
    try {
        handle = std::make_unique<boost::thread>([this] { Body(); });
    } catch (...) {
        running.store(false);
        hasHandle.store(false);
        throw;
    }
}

bool Thread::TimedJoin(unsigned milliseconds)
{
    boost::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(startLock);
        thread = handle.get();
    }
    if (!thread)
        return true;
    if (thread->get_id() == boost::this_thread::get_id())
        thread->join();  // throws boost::thread_resource_error: joining itself
    if (!thread->joinable())
        return true;
    const std::int64_t deadline = MonotonicNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1000000LL;
    const boost::chrono::steady_clock::time_point until{boost::chrono::nanoseconds(deadline)};
    return thread->try_join_until(until);
}

void Thread::ThreadMain()
{
    running.store(true);
    Run();
    running.store(false);
}

void Thread::Body()
{
    try {
        ThreadMain();
    } catch (const std::exception& e) {
        std::cerr << "Thread ended by an exception: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Thread ended by an unknown exception" << std::endl;
    }
    running.store(false);
}

namespace {

// The kernel's struct sched_attr (sched_setattr(2)); the C library declares neither it nor the
// calls.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;  // for the normal policy: the requested slice (Linux 6.12 and later)
    std::uint64_t deadline;
    std::uint64_t period;
};

}  // namespace

bool SetTimeSlice(std::uint64_t nanoseconds, bool preemptOnWake)
{
    // A kernel that reports no slice for a thread of the normal policy takes no request either.
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 ||
        (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) || attr.runtime == 0)
        return false;
    SchedAttr wanted{};
    wanted.size = sizeof wanted;
    // Both policies are open to every thread at its own nice value.
    wanted.policy = nanoseconds != 0 && !preemptOnWake ? SCHED_BATCH : SCHED_OTHER;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    wanted.nice = errno == 0 ? nice : attr.nice;
    wanted.runtime = nanoseconds;
    return syscall(SYS_sched_setattr, 0, &wanted, 0) == 0;
}

}  // namespace Mox
