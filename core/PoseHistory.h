#pragma once

#include <array>
#include <vector>

#include "core/PoseMatrix.h"
#include "core/TQuaternion.h"

// The last three poses of one target and the short-term prediction made from
// them (next pose and marker positions, handed to the point detector).
// Owned by the target's recognition state; tracking thread only.
class PoseHistory {
public:
    struct Slot {
        // Seconds on the monotonic clock; 0 marks an empty slot. Kept in
        // double: as a float it would lose the frame interval after a day of
        // uptime (the float step is 7.8 ms from 65536 s on).
        double time = 0.0;
        PoseMatrix pose = IdentityPose();
    };

    // Predictions older than this (seconds since the newest pose) are not used.
    static constexpr double kMaximumAge = 0.1;

    PoseHistory() = default;
    explicit PoseHistory(std::vector<Vec3f> modelPoints);

    // Shifts the slots and stores pose as the newest, taken at nowSeconds.
    void PushPose(const PoseMatrix& pose, double nowSeconds);

    // Recomputes the predicted pose and markers for nowSeconds; returns whether
    // the prediction may be used (three poses held, the newest at most 0.1 s old).
    // The prediction is computed in either case.
    bool Predict(double nowSeconds);

    bool HasPrediction() const { return hasPrediction; }
    const PoseMatrix& PredictedPose() const { return predictedPose; }
    // One per model point, in model order, in tracker coordinates.
    const std::vector<Vec3f>& PredictedMarkers() const { return predictedMarkers; }
    const std::array<Slot, 3>& Slots() const { return slots; }
    const std::vector<Vec3f>& ModelPoints() const { return modelPoints; }

    // Continues the rotation from q1 to q2 by the factor f in the system's
    // scaled-logarithm form: q1 * exp(f * log(conj(q1) * q2)), where the
    // vector part is scaled by sin(theta) / theta (not its inverse). With f = 2
    // the rotation goes one more history interval beyond q2.
    static TQuaternion Extrapolate(TQuaternion q1, const TQuaternion& q2, float f);

    // The system's rotation vector of a unit quaternion: theta = acos(w), the
    // vector part times sin(theta) / theta (unchanged when |sin theta| <= 1e-8).
    // Shorter than the true logarithm by sin^2(theta) / theta^2; prediction and
    // the tremor filter are tuned to this form.
    static Vec3f ScaledLog(const TQuaternion& q);
    // (cos|v|, v sin|v| / |v|); the identity when |v| < 1e-8.
    static TQuaternion Exp(const Vec3f& v);

private:
    std::array<Slot, 3> slots{};
    std::vector<Vec3f> modelPoints;
    bool hasPrediction = false;
    PoseMatrix predictedPose = IdentityPose();
    std::vector<Vec3f> predictedMarkers;
};
