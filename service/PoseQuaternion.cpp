#include "service/PoseQuaternion.h"

#include <cmath>

#include "core/TQuaternion.h"

namespace Kestrix {

bool PoseQuaternion(const Matrix4x4f& pose, std::array<double, 3>& position, std::array<double, 4>& quaternion)
{
    for (float v : pose) {
        if (!std::isfinite(v))
            return false;
    }
    // TQuaternion's ToMatrix is the transpose of the Hamilton rotation matrix, so the quaternion
    // FromMatrix finds for the pose is the conjugate of the one that rotates by the pose.
    const TQuaternion q = TQuaternion::FromMatrix(pose).Conjugate();
    position = {pose[3], pose[7], pose[11]};
    quaternion = {q.x, q.y, q.z, q.w};
    return true;
}

}  // namespace Kestrix
