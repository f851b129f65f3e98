#pragma once

#include <array>

#include <Eigen/Core>

// A rigid pose as 16 floats, row by row: rotation in rows and columns 0-2,
// translation in column 3, row 3 = 0 0 0 1. It maps model coordinates to
// tracker (reference-frame) coordinates: pTracker = R * pModel + t.
using PoseMatrix = std::array<float, 16>;

// Points of the tracking geometry, single precision.
using Vec3f = Eigen::Vector3f;

inline PoseMatrix IdentityPose()
{
    return {1.0f, 0.0f, 0.0f, 0.0f,
            0.0f, 1.0f, 0.0f, 0.0f,
            0.0f, 0.0f, 1.0f, 0.0f,
            0.0f, 0.0f, 0.0f, 1.0f};
}

inline Vec3f PoseTranslation(const PoseMatrix& pose)
{
    return Vec3f(pose[3], pose[7], pose[11]);
}

inline void SetPoseTranslation(PoseMatrix& pose, const Vec3f& t)
{
    pose[3] = t.x();
    pose[7] = t.y();
    pose[11] = t.z();
}

// R * p + t, from rows 0-2 only.
inline Vec3f TransformPoint(const PoseMatrix& pose, const Vec3f& p)
{
    return Vec3f(pose[0] * p.x() + pose[1] * p.y() + pose[2] * p.z() + pose[3],
                 pose[4] * p.x() + pose[5] * p.y() + pose[6] * p.z() + pose[7],
                 pose[8] * p.x() + pose[9] * p.y() + pose[10] * p.z() + pose[11]);
}
