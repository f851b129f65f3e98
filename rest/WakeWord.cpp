#include "rest/WakeWord.h"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kestrix {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex is the atomic's own word");

long Futex(const std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout,
           std::uint32_t mask) {
    // The kernel only reads the word (waits) or the waiters' queue (wakes).
    auto* address = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
    return syscall(SYS_futex, address, operation | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, mask);
}

} // namespace

void WakeWord::WaitWhile(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const {
    // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time.
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    if (sinceEpoch.count() <= 0) {
        return;
    }
    timespec until{};
    until.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
    until.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
    // EAGAIN (the word changed first), ETIMEDOUT and EINTR all mean: look again.
    Futex(word, FUTEX_WAIT_BITSET, seen, &until, FUTEX_BITSET_MATCH_ANY);
}

void WakeWord::Wake(int count) const {
    Futex(word, FUTEX_WAKE, static_cast<std::uint32_t>(count), nullptr, 0);
}

void WakeWord::WakeAll() const { Wake(INT_MAX); }

} // namespace Kestrix
