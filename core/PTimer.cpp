/*
 * Elapsed scales the difference of two clock readings in seconds, so 0.002 s gives 2000; Reset and
 * Start both restart it.
 */
#include "core/PTimer.h"

#include "core/Clock.h"

namespace Mox {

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
    startSeconds = NowSeconds();
}

double PTimer::Elapsed()
{
    return (NowSeconds() - startSeconds) * 1000000.0;
}

}  // namespace Mox
