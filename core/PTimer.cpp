#include "core/PTimer.h"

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

double PTimer::Frequency()
{
    static const double frequency = static_cast<double>(PerformanceFrequency());
    return frequency;
}

PTimer::PTimer()
{
    Start();
}

void PTimer::Reset()
{
    Start();
}

void PTimer::Start()
{
    startSeconds = CounterNow() / Frequency();
}

double PTimer::Elapsed()
{
    return (CounterNow() / Frequency() - startSeconds) * 1000000.0;
}

}  // namespace Mox
