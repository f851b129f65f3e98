#pragma once

#include <deque>
#include <utility>

#include "core/PoseMatrix.h"
#include "core/TQuaternion.h"

// The four (low, high) threshold pairs of the tremor filter, in the order the
// tracker process hands them over.
struct TremorParameters {
    std::pair<float, float> speed{0.001f, 0.05f};
    std::pair<float, float> residual{0.01f, 0.1f};
    // Degrees.
    std::pair<float, float> spin{0.1f, 5.0f};
    std::pair<float, float> angleResidual{2.0f, 20.0f};
};

// Adaptive filter that holds a target's pose still while it is nearly at rest
// and lets it follow when it moves (speed and residual ramps through a smooth
// step). Passes poses through until 30 have been seen since the last reset.
// One per target, owned by the target tracker; tracking thread only.
class TremorFilter {
public:
    static constexpr std::size_t kHistoryLength = 30;
    static constexpr float kSpeedScale = 55.0f;

    explicit TremorFilter(const TremorParameters& parameters = TremorParameters());

    PoseMatrix Apply(const PoseMatrix& pose);
    // Empties all four histories.
    void Reset();

    // 0 up to low, 1 from high, linear between; the residual form is 0 at
    // exactly high as well (both as the system defines them).
    static float SpeedRamp(float value, float low, float high);
    static float ResidualRamp(float value, float low, float high);
    // 0 at 0, 1 at 1, a half sine between.
    static float SmoothStep(float x);

private:
    Vec3f FilterPosition(const Vec3f& p);
    TQuaternion FilterOrientation(const PoseMatrix& pose);

    TremorParameters parameters;
    std::deque<Vec3f> positionHistory;
    std::deque<Vec3f> residualHistory;
    Vec3f filteredPosition = Vec3f::Zero();
    std::deque<TQuaternion> quaternionHistory;
    std::deque<float> residualAngleHistory;
    TQuaternion filteredQuaternion;
};
