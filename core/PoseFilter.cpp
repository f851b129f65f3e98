/*
 * A pose is split into translation and quaternion, the seven numbers are smoothed independently,
 * and a rigid matrix is built from the results. Every Apply advances the smoothers, so it must be
 * called once per new pose and in time order.
 */
#include "core/PoseFilter.h"

#include "core/TQuaternion.h"

PoseFilter::PoseFilter(double positionFactor, double orientationFactor)
{
    SetPositionFactor(positionFactor);
    SetOrientationFactor(orientationFactor);
}

void PoseFilter::Reset()
{
    for (DoubleExponentialSmoother& s : position)
        s.Reset();
    for (DoubleExponentialSmoother& s : orientation)
        s.Reset();
}

void PoseFilter::SetPositionFactor(double alpha)
{
    for (DoubleExponentialSmoother& s : position)
        s.SetAlpha(alpha);
}

void PoseFilter::SetOrientationFactor(double alpha)
{
    for (DoubleExponentialSmoother& s : orientation)
        s.SetAlpha(alpha);
}

PoseMatrix PoseFilter::Apply(const PoseMatrix& pose)
{
    const Vec3f t = PoseTranslation(pose);
    const Vec3f filteredT(static_cast<float>(position[0].Update(t.x())),
                          static_cast<float>(position[1].Update(t.y())),
                          static_cast<float>(position[2].Update(t.z())));

    TQuaternion q = TQuaternion::FromMatrix(pose);
    // q and -q are the same rotation: keep the sign the smoothers are following.
    if (!orientation[0].IsUnset()) {
        // The sign is decided once for all four components and before any Update. Smoothing from w
        // = 1 towards w = -1 would otherwise pass through zero although the rotation had not
        // changed.
        const double dot = q.w * orientation[0].Level() + q.x * orientation[1].Level()
                         + q.y * orientation[2].Level() + q.z * orientation[3].Level();
        if (dot < 0.0)
            q = TQuaternion(-q.w, -q.x, -q.y, -q.z);
    }
    TQuaternion filteredQ(static_cast<float>(orientation[0].Update(q.w)),
                          static_cast<float>(orientation[1].Update(q.x)),
                          static_cast<float>(orientation[2].Update(q.y)),
                          static_cast<float>(orientation[3].Update(q.z)));
    // Smoothing the components separately leaves the unit sphere, and ToMatrix gives a pure
    // rotation only for unit length.
    filteredQ.Normalize();

    PoseMatrix result = filteredQ.ToMatrix();
    // Must follow ToMatrix, which fills the translation elements with zeros.
    SetPoseTranslation(result, filteredT);
    result[12] = 0.0f;
    result[13] = 0.0f;
    result[14] = 0.0f;
    result[15] = 1.0f;
    return result;
}
