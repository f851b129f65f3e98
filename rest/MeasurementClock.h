#pragma once

namespace Kestrix {

// Maps the engine's frame timestamps, whose clock is the camera plug-in's own, to wall-clock
// (Unix) time. The offset is the smallest delay seen between a frame's timestamp and the wall
// time of its delivery: the frame that reached the tracker soonest after its exposure. The
// estimate climbs by at most 100 microseconds per second, so it follows drift between the two
// clocks, and restarts when the timestamps go back or the delay jumps by more than a second
// (a reconfigured camera, a stepped wall clock). One thread at a time.
class MeasurementClock {
public:
    // Wall-clock seconds of the measurement of a frame stamped `timestamp` and delivered at
    // wall time `deliveredAt`; never later than `deliveredAt`.
    double WallSeconds(double timestamp, double deliveredAt);

private:
    bool started = false;
    double offset = 0.0;  // wall time - engine time
    double lastTimestamp = 0.0;
};

}  // namespace Kestrix
