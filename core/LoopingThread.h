#pragma once

#include <atomic>
#include <mutex>

#include "core/Thread.h"

namespace Mox {

// A thread whose Run() is one iteration, called again and again until Stop.
// Stop is cooperative: the current iteration finishes and the loop ends
// before the next. Stop/Start/TimedJoin from the owner's thread; Run,
// BeforeLoop and AfterLoop on the loop's thread.
class LoopingThread : public Thread {
public:
    LoopingThread();
    ~LoopingThread() override;

    // Re-arms the loop, then starts as Thread::Start does; on a thread that
    // is still running only the re-arming has an effect.
    void Start() override;

    // Asks the loop to end after the current iteration; returns at once.
    void Stop() { keepLooping.store(false); }

protected:
    // BeforeLoop, then Run while keepLooping with a yield between
    // iterations, then AfterLoop; running is cleared last.
    void ThreadMain() override;

    virtual void BeforeLoop() {}
    virtual void AfterLoop() {}

    std::mutex loopLock;  // free for derived classes; the loop never takes it
    std::atomic<bool> keepLooping{true};
};

}  // namespace Mox
