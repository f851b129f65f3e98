#pragma once

#include "core/AbstractTimer.h"

namespace Mox {

// Microsecond timer on the monotonic performance counter; stores its start in
// seconds. Starts on construction. One thread per timer.
class PTimer : public AbstractTimer {
public:
    PTimer();
    void Reset() override;
    void Start() override;
    // Microseconds since the last Start.
    double Elapsed() override;

    // Counter ticks per second, read once per process (its own cache).
    static double Frequency();

private:
    double startSeconds = 0.0;
};

}  // namespace Mox
