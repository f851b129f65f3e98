#pragma once

#include <cstdint>

namespace Mox {

// Current monotonic time in seconds (counter / frequency). Thread-safe.
double NowSeconds();

// The platform's high-resolution counter (CLOCK_MONOTONIC, in nanoseconds).
// Returns false when the clock cannot be read. Thread-safe.
bool ReadPerformanceCounter(std::int64_t& ticks);

// Ticks per second of ReadPerformanceCounter (1e9).
std::int64_t PerformanceFrequency();

// Monotonic time in nanoseconds, read with up to four attempts; 0 when the
// clock cannot be read. Thread-safe.
std::int64_t MonotonicNanoseconds();

}  // namespace Mox
