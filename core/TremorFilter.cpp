/*
 * Steadies a pose by splitting it into position and orientation, low-pass filtering each with a
 * strength that adapts to motion, and joining the results again. Both halves work alike: a
 * 30-entry history gives the speed, a second history gives the mean gap left between input and
 * output, and the stronger of the two ramps sets how far the output moves towards the input. The
 * output is carried from call to call, so poses must arrive in order, one call per frame.
 */
#include "core/TremorFilter.h"

#include <algorithm>
#include <cmath>

#include "core/PoseHistory.h"

namespace {

constexpr float kPi = 3.14159265358979f;
// Angular speed in degrees per history entry is divided by this.
constexpr float kSpinScale = 0.54545456f;

float Dot(const TQuaternion& a, const TQuaternion& b)
{
    return a.Dot(b);
}

template <typename T>
void PushBounded(std::deque<T>& list, const T& value, std::size_t capacity)
{
    list.push_back(value);
    while (list.size() > capacity)
        list.pop_front();
}

}  // namespace

TremorFilter::TremorFilter(const TremorParameters& p) : parameters(p) {}

void TremorFilter::Reset()
{
    // The filtered pose may stay as it is: with empty histories the next pose takes the
    // pass-through branch and overwrites it.
    positionHistory.clear();
    residualHistory.clear();
    quaternionHistory.clear();
    residualAngleHistory.clear();
}

float TremorFilter::SpeedRamp(float value, float low, float high)
{
    if (value >= high)
        return 1.0f;
    // If low equals high, no value reaches the division, so it cannot divide by zero.
    if (value > low)
        return (value - low) / (high - low);
    return 0.0f;
}

float TremorFilter::ResidualRamp(float value, float low, float high)
{
    if (value > high)
        return 1.0f;
    if (low < value && value < high)
        return (value - low) / (high - low);
    return 0.0f;
}

float TremorFilter::SmoothStep(float x)
{
    return (std::sin(x * kPi - kPi / 2.0f) + 1.0f) * 0.5f;
}

PoseMatrix TremorFilter::Apply(const PoseMatrix& pose)
{
    const Vec3f position = FilterPosition(PoseTranslation(pose));
    PoseMatrix result = FilterOrientation(pose).ToMatrix();
    SetPoseTranslation(result, position);
    result[12] = 0.0f;
    result[13] = 0.0f;
    result[14] = 0.0f;
    result[15] = 1.0f;
    return result;
}

Vec3f TremorFilter::FilterPosition(const Vec3f& p)
{
    PushBounded(positionHistory, p, kHistoryLength);
    // The push above guarantees at least one entry, so the size is never zero. With the default
    // thresholds, 0.01 between oldest and newest gives 0.01 * 55 / 30 = 0.018, a ramp of 0.35 and
    // a blend factor of about 0.28.
    const Vec3f speed = (positionHistory.back() - positionHistory.front()) * kSpeedScale
                      / static_cast<float>(positionHistory.size());
    Vec3f meanResidual = Vec3f::Zero();
    for (const Vec3f& r : residualHistory)
        meanResidual += r;
    if (!residualHistory.empty())
        meanResidual /= static_cast<float>(residualHistory.size());

    if (positionHistory.size() == kHistoryLength) {
        const float a = SpeedRamp(speed.norm(), parameters.speed.first, parameters.speed.second);
        const float d = ResidualRamp(meanResidual.norm(), parameters.residual.first, parameters.residual.second);
        const float f = SmoothStep(std::max(a, d));
        filteredPosition += (p - filteredPosition) * f;
        // Stored after the update, so this remaining lag first counts in the next call. A lasting
        // offset builds up in the mean and opens the filter even at low speed, while jitter in
        // opposing directions cancels out.
        PushBounded(residualHistory, Vec3f(p - filteredPosition), kHistoryLength);
    } else {
        filteredPosition = p;
    }
    return filteredPosition;
}

TQuaternion TremorFilter::FilterOrientation(const PoseMatrix& pose)
{
    TQuaternion q = TQuaternion::FromMatrix(pose);
    // q and -q are the same rotation; keeping neighbours on one sign stops a flip from looking
    // like a large turn.
    if (!quaternionHistory.empty() && Dot(q, quaternionHistory.back()) < 0.0f)
        q = TQuaternion(-q.w, -q.x, -q.y, -q.z);

    TQuaternion reference = filteredQuaternion;
    if (Dot(q, reference) < 0.0f)
        reference = TQuaternion(-reference.w, -reference.x, -reference.y, -reference.z);
    const TQuaternion d = q * reference.Inverse();

    PushBounded(quaternionHistory, q, kHistoryLength);

    float spin = 0.0f;
    for (std::size_t i = 1; i < quaternionHistory.size(); ++i)
        spin += TQuaternion::AngleBetween(quaternionHistory[i - 1], quaternionHistory[i]);
    spin = spin / static_cast<float>(quaternionHistory.size()) / kSpinScale;
    float meanResidualAngle = 0.0f;
    for (float r : residualAngleHistory)
        meanResidualAngle += r;
    if (!residualAngleHistory.empty())
        meanResidualAngle /= static_cast<float>(residualAngleHistory.size());

    if (quaternionHistory.size() >= kHistoryLength) {
        const float e = SpeedRamp(std::fabs(spin), parameters.spin.first, parameters.spin.second);
        const float h = ResidualRamp(std::fabs(meanResidualAngle), parameters.angleResidual.first,
                                     parameters.angleResidual.second);
        const float f = SmoothStep(std::max(e, h));
        const Vec3f u = PoseHistory::ScaledLog(d);
        // Scaling the rotation vector by f turns the output only part of the way; f = 0 leaves it
        // unchanged.
        filteredQuaternion = PoseHistory::Exp(u * f) * filteredQuaternion;
        PushBounded(residualAngleHistory, TQuaternion::AngleBetween(q, filteredQuaternion), kHistoryLength);
    } else {
        filteredQuaternion = q;
    }
    return filteredQuaternion;
}
