#include "core/Thread.h"

#include <exception>
#include <iostream>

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

}  // namespace Mox
