/*
 * Shifts timestamps onto the delivery clock by a running offset that drops at once to a smaller
 * observed delay but rises slowly, so a late delivery hardly moves the result.
 */
#include "rest/MeasurementClock.h"

#include <algorithm>

namespace Kestrix {

namespace {

constexpr double kDriftPerSecond = 1e-4;
constexpr double kJumpSeconds = 1.0;

}  // namespace

double MeasurementClock::WallSeconds(double timestamp, double deliveredAt)
{
    const double observed = deliveredAt - timestamp;
    // A timestamp that goes backwards, or a delay over one second above the offset, starts afresh.
    if (!started || timestamp < lastTimestamp || observed - offset > kJumpSeconds) {
        started = true;
        offset = observed;
    } else {
        offset = std::min(observed, offset + kDriftPerSecond * (timestamp - lastTimestamp));
    }
    lastTimestamp = timestamp;
    return timestamp + offset;
}

}  // namespace Kestrix
