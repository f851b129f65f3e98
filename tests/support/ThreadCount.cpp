/*
 * Counts this process's threads from the kernel's per-task directory and polls that count until it
 * matches an expected number or time runs out.
 */
#include "tests/support/ThreadCount.h"

#include <filesystem>
#include <thread>

namespace vlxtest {

int CountThreads()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

int ThreadsSettledAt(int count, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    int now = CountThreads();
    // The count comes first, so a zero wait still returns one.
    while (now != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = CountThreads();
    }
    return now;
}

}  // namespace vlxtest
