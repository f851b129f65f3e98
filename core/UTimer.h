#pragma once

#include "core/AbstractTimer.h"

namespace Mox {

// Microsecond timer on the monotonic performance counter; stores its start in
// microseconds. Starts on construction. One thread per timer.
class UTimer : public AbstractTimer {
public:
    UTimer();
    void Reset() override;
    void Start() override;
    // Microseconds since the last Start.
    double Elapsed() override;

    // Counter ticks per second, read once per process (shared with NowSeconds).
    static double Frequency();

private:
    double startMicroseconds = 0.0;
};

}  // namespace Mox
