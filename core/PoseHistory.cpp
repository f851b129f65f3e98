/*
 * PushPose feeds the slots and Predict extrapolates from the two newest; the oldest only shows
 * that three poses have arrived. Translation continues at constant velocity, while rotation
 * repeats the last turn.
 */
#include "core/PoseHistory.h"

#include <algorithm>
#include <cmath>
#include <utility>

PoseHistory::PoseHistory(std::vector<Vec3f> points) : modelPoints(std::move(points)) {}

void PoseHistory::PushPose(const PoseMatrix& pose, double nowSeconds)
{
    slots[0] = slots[1];
    slots[1] = slots[2];
    slots[2] = Slot{nowSeconds, pose};
}

TQuaternion PoseHistory::Extrapolate(TQuaternion q1, const TQuaternion& q2, float f)
{
    // Aligning the signs makes the step from q1 to q2 the shorter way round.
    if (q1.Dot(q2) < 0.0f)
        q1 = -q1;
    const TQuaternion d = q1.Conjugate() * q2;
    return q1 * Exp(ScaledLog(d) * f);
}

Vec3f PoseHistory::ScaledLog(const TQuaternion& q)
{
    const std::array<float, 3> v = q.ScaledLog();
    return Vec3f(v[0], v[1], v[2]);
}

TQuaternion PoseHistory::Exp(const Vec3f& v)
{
    return TQuaternion::Exp({v.x(), v.y(), v.z()});
}

bool PoseHistory::Predict(double nowSeconds)
{
    // An empty slot keeps time 0, so this stays false until the third push.
    hasPrediction = !(slots[0].time == 0.0 || nowSeconds - slots[2].time > kMaximumAge);

    const Vec3f t1 = PoseTranslation(slots[1].pose);
    const Vec3f t2 = PoseTranslation(slots[2].pose);
    const double interval = slots[2].time - slots[1].time;
    Vec3f velocity = Vec3f::Zero();
    // Two poses with nearly the same time would give a huge velocity; the target is then taken as
    // still.
    if (interval >= 1e-6)
        velocity = (t2 - t1) / static_cast<float>(interval);
    const Vec3f translation = t2 + velocity * static_cast<float>(nowSeconds - slots[2].time);

    const TQuaternion q1 = TQuaternion::FromMatrix(slots[1].pose);
    const TQuaternion q2 = TQuaternion::FromMatrix(slots[2].pose);
    // The factor is fixed, so nowSeconds affects the translation but not the rotation.
    predictedPose = Extrapolate(q1, q2, 2.0f).ToMatrix();
    SetPoseTranslation(predictedPose, translation);

    predictedMarkers.resize(modelPoints.size());
    for (std::size_t i = 0; i < modelPoints.size(); ++i)
        predictedMarkers[i] = TransformPoint(predictedPose, modelPoints[i]);
    return hasPrediction;
}
