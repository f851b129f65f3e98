/*
 * Repeats Run on its own thread until a flag is cleared.
 */
#include "core/LoopingThread.h"

#include <thread>

namespace Mox {

LoopingThread::LoopingThread() = default;

LoopingThread::~LoopingThread() = default;

void LoopingThread::Start()
{
    // Set before the thread starts, or a restarted loop could see the old false and end at once.
    keepLooping.store(true);
    Thread::Start();
}

void LoopingThread::ThreadMain()
{
    BeforeLoop();
    running.store(true);
    while (keepLooping.load()) {
        Run();
        if (HasHandle())
            std::this_thread::yield();
    }
    AfterLoop();
    running.store(false);
}

}  // namespace Mox
