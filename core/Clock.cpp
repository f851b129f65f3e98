/*
 * Reads CLOCK_MONOTONIC as one signed 64-bit nanosecond count and derives the seconds and
 * nanoseconds readings from it, so wall-clock changes do not move them.
 */
#include "core/Clock.h"

#include <time.h>

#include "core/UTimer.h"

namespace Mox {

bool ReadPerformanceCounter(std::int64_t& ticks)
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    // The seconds are widened to 64 bits before the multiplication; 3 s and 5 ns give 3000000005.
    ticks = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return true;
}

std::int64_t PerformanceFrequency()
{
    return 1000000000LL;
}

std::int64_t MonotonicNanoseconds()
{
    std::int64_t ticks = 0;
    for (int attempt = 0; attempt < 4; ++attempt)
        if (ReadPerformanceCounter(ticks))
            return static_cast<std::int64_t>(static_cast<double>(ticks) * (1e9 / static_cast<double>(PerformanceFrequency())));
    return 0;
}

double NowSeconds()
{
    std::int64_t ticks = 0;
    ReadPerformanceCounter(ticks);
    return static_cast<double>(ticks) / UTimer::Frequency();
}

}  // namespace Mox
