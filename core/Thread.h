#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace boost {
class thread;
}

namespace Mox {

// A thread object with a virtual body: Start runs ThreadMain (by default Run
// once) on a new boost thread. Start, TimedJoin and the destructor belong to
// the owner's thread; Run runs on the new one. The destructor detaches and
// never waits: the owner must have stopped and joined a running body first.
class Thread {
public:
    Thread();
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The work of the thread.
    virtual void Run() = 0;

    // Returns at once while running. Otherwise discards a finished thread
    // object and starts a new one. Throws boost::thread_resource_error when
    // the thread cannot be created.
    virtual void Start();

    // Waits until the body has ended or `milliseconds` have passed on the
    // monotonic clock; returns true when it ended (or was never started).
    // Called from the thread itself it throws boost::thread_resource_error
    // ("boost thread: trying joining itself").
    bool TimedJoin(unsigned milliseconds);

    // True from Start until the body has returned.
    bool IsRunning() const { return running.load(); }

protected:
    // What the new thread runs: sets running, calls Run() once, clears running.
    virtual void ThreadMain();

    // True once Start has created this object's thread of execution.
    bool HasHandle() const { return hasHandle.load(); }

    std::atomic<bool> running{false};

private:
    // Runs ThreadMain and keeps an escaping exception from ending the process.
    void Body();

    std::mutex startLock;  // guards handle while a thread is created or joined
    std::unique_ptr<boost::thread> handle;
    std::atomic<bool> hasHandle{false};
};

// Asks the scheduler to run the calling thread in time slices of `nanoseconds` (0: the
// kernel's default again), kept at its nice value: a thread that sleeps most of the time and
// must answer at once when woken (the tracking loop, an event stream) then preempts the busy
// threads of a loaded machine sooner instead of waiting out their slices; its share of the
// processor stays what its nice value gives. Best effort: false when the kernel refused or
// has no such request (Linux before 6.12), and the thread is left as it was.
// `preemptOnWake` false: when woken, the thread takes a free processor or waits for the running
// thread's slice to end, never cutting a running thread short (the batch policy). For threads
// that a latency-critical thread wakes (the event streams the tracking loop wakes), which would
// otherwise take the processor from it. 0 gives the normal policy back.
bool SetTimeSlice(std::uint64_t nanoseconds, bool preemptOnWake = true);

}  // namespace Mox
