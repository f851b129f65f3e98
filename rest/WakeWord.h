#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Kestrix {

// A 32-bit word that threads wait on until it changes, woken without a mutex (a Linux futex):
// a dozen threads woken at once then run side by side instead of queueing on a mutex one
// after another, each waking the next. The socket-free waits of the event streams live in
// its source file. Thread-safe.
class WakeWord {
public:
    std::uint32_t Load() const { return word.load(std::memory_order_acquire); }
    void Store(std::uint32_t value) { word.store(value, std::memory_order_release); }
    // While the word still holds `seen`: sleeps until woken or `deadline`. May return early
    // (a wake-up meant for another value, a signal); callers check what they wait for again.
    void WaitWhile(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const;
    // Wakes up to `count` threads waiting on the word.
    void Wake(int count) const;
    void WakeAll() const;

private:
    mutable std::atomic<std::uint32_t> word{0};
};

} // namespace Kestrix
