#pragma once

#include <array>

#include "core/DoubleExponentialSmoother.h"
#include "core/PoseMatrix.h"

// Smooths a target's pose with one double exponential smoother per
// translation component and per quaternion component. One per target, owned
// by the target tracker; tracking thread only.
class PoseFilter {
public:
    // Factors are the smoothers' alpha: 1 passes the pose unchanged, values
    // near 0 follow slowly (the settings hold 1 - alpha).
    PoseFilter(double positionFactor, double orientationFactor);

    PoseMatrix Apply(const PoseMatrix& pose);
    void Reset();
    // Each setter restarts the smoothers of its part.
    void SetPositionFactor(double alpha);
    void SetOrientationFactor(double alpha);

private:
    std::array<DoubleExponentialSmoother, 3> position;
    // w, x, y, z
    std::array<DoubleExponentialSmoother, 4> orientation;
};
