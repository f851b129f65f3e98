#pragma once

#include <array>

#include "service/TrackerRecords.h"

namespace Kestrix {

// Position (the translation column, metres) and unit quaternion (x, y, z, w) of a row-major
// pose, in the Hamilton convention the pose outputs' peers expect: q rotates model into tracker
// coordinates, so its rotation matrix is the pose's rotation. False, with nothing written, when
// an entry of the pose is not finite. Pure; thread-safe.
bool PoseQuaternion(const Matrix4x4f& pose, std::array<double, 3>& position, std::array<double, 4>& quaternion);

}  // namespace Kestrix
