#include "core/UTimer.h"

#include <cstdint>

#include "core/Clock.h"

namespace Mox {

namespace {

double CounterNow()
{
    std::int64_t ticks = 0;
    ReadPerformanceCounter(ticks);
    return static_cast<double>(ticks);
}

}  // namespace

double UTimer::Frequency()
{
    static const double frequency = static_cast<double>(PerformanceFrequency());
    return frequency;
}

UTimer::UTimer()
{
    Start();
}

void UTimer::Reset()
{
    Start();
}

void UTimer::Start()
{
    startMicroseconds = CounterNow() / Frequency() * 1000000.0;
}

double UTimer::Elapsed()
{
    return CounterNow() / Frequency() * 1000000.0 - startMicroseconds;
}

}  // namespace Mox
