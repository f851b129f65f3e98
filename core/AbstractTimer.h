#pragma once

namespace Mox {

// Interface of the high-resolution timers; elapsed time in microseconds.
class AbstractTimer {
public:
    virtual ~AbstractTimer() = default;
    virtual void Reset() = 0;
    virtual void Start() = 0;
    virtual double Elapsed() = 0;
};

}  // namespace Mox
