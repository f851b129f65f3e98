#pragma once

#include <cmath>

#include <Eigen/Geometry>

#include "acquisition/CameraModel.h"

// A camera model's pose as an Eigen transformation, and the angle between two rotations, for
// the wand calibration and the tools that compare calibrations. Pure; any thread.
namespace CameraPose {

inline Eigen::Isometry3d WorldFromCamera(const CameraModel& model)
{
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            pose.linear()(r, c) = model.worldFromCamera[c * 4 + r];
        pose.translation()[r] = model.worldFromCamera[12 + r];
    }
    return pose;
}

// The inverse of WorldFromCamera (the calibration file's rotation is orthonormal only to six
// decimals, so it is inverted as a general transformation).
inline Eigen::Isometry3d CameraFromWorld(const CameraModel& model)
{
    return Eigen::Isometry3d(WorldFromCamera(model).matrix().inverse());
}

// Degrees between two rotations. An acos of the trace would be 0.05 degrees off for matrices
// orthonormal only to six decimals; the quaternion of the relative rotation is not.
inline double AngleDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    const Eigen::Quaterniond q = Eigen::Quaterniond(a * b.transpose()).normalized();
    return 2.0 * std::atan2(q.vec().norm(), std::fabs(q.w())) * 180.0 / M_PI;
}

}  // namespace CameraPose
