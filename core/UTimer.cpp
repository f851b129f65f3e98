/*
 * Converts the clock's seconds to microseconds and measures against a stored start stamp, so Reset
 * and Start both simply retake that stamp.
 */
#include "core/UTimer.h"

#include "core/Clock.h"

namespace Mox {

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
    startMicroseconds = NowSeconds() * 1000000.0;
}

double UTimer::Elapsed()
{
    return NowSeconds() * 1000000.0 - startMicroseconds;
}

}  // namespace Mox
