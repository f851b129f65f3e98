#pragma once

#include <chrono>

namespace vlxtest {

// Threads of this process, from /proc/self/task.
int CountThreads();

// The number of threads once it is back at `count`, or the last number seen at `within`. A
// joined thread can still be listed for a moment while the kernel finishes its exit; a thread
// left behind stays.
int ThreadsSettledAt(int count, std::chrono::milliseconds within = std::chrono::seconds(5));

}  // namespace vlxtest
