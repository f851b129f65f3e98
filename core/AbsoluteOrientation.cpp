#include "core/AbsoluteOrientation.h"

#include <Eigen/Eigenvalues>

#include "core/TQuaternion.h"

PoseMatrix AbsoluteOrientation(const Vec3f* modelPoints, const Vec3f* measuredPoints,
                               std::size_t count, bool* degenerate)
{
    if (degenerate)
        *degenerate = false;
    if (count == 0)
        return IdentityPose();

    Vec3f modelCentroid = Vec3f::Zero();
    Vec3f measuredCentroid = Vec3f::Zero();
    for (std::size_t i = 0; i < count; ++i) {
        modelCentroid += modelPoints[i];
        measuredCentroid += measuredPoints[i];
    }
    const float inverseCount = 1.0f / static_cast<float>(count);
    modelCentroid *= inverseCount;
    measuredCentroid *= inverseCount;

    // S(a, b) = sum of a of the centred model point times b of the centred measured point.
    Eigen::Matrix3f s = Eigen::Matrix3f::Zero();
    for (std::size_t i = 0; i < count; ++i)
        s.noalias() += (modelPoints[i] - modelCentroid) * (measuredPoints[i] - measuredCentroid).transpose();

    const double sxx = s(0, 0), sxy = s(0, 1), sxz = s(0, 2);
    const double syx = s(1, 0), syy = s(1, 1), syz = s(1, 2);
    const double szx = s(2, 0), szy = s(2, 1), szz = s(2, 2);
    Eigen::Matrix4d n;
    n << sxx + syy + szz, syz - szy, szx - sxz, sxy - syx,
         syz - szy, sxx - syy - szz, sxy + syx, szx + sxz,
         szx - sxz, sxy + syx, syy - sxx - szz, syz + szy,
         sxy - syx, szx + sxz, syz + szy, szz - sxx - syy;

    // Eigenvalues come in ascending order: the rotation is the last eigenvector.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(n);
    Eigen::Vector4d q(1.0, 0.0, 0.0, 0.0);
    bool found = false;
    if (solver.info() == Eigen::Success) {
        for (int column = 3; column >= 0 && !found; --column) {
            const Eigen::Vector4d candidate = solver.eigenvectors().col(column);
            // Written so that a NaN vector is passed over as well.
            if (candidate.squaredNorm() >= 1e-12) {
                q = candidate;
                found = true;
            } else if (degenerate) {
                *degenerate = true;
            }
        }
    }
    if (!found && degenerate)
        *degenerate = true;

    // Horn's quaternion rotates measured = q p q*; the system's quaternion for
    // the same rotation is its conjugate (see TQuaternion::ToMatrix).
    TQuaternion rotation(static_cast<float>(q(0)), static_cast<float>(-q(1)),
                         static_cast<float>(-q(2)), static_cast<float>(-q(3)));
    rotation.Normalize();

    PoseMatrix pose = rotation.ToMatrix();
    const Vec3f rotatedCentroid(pose[0] * modelCentroid.x() + pose[1] * modelCentroid.y() + pose[2] * modelCentroid.z(),
                                pose[4] * modelCentroid.x() + pose[5] * modelCentroid.y() + pose[6] * modelCentroid.z(),
                                pose[8] * modelCentroid.x() + pose[9] * modelCentroid.y() + pose[10] * modelCentroid.z());
    SetPoseTranslation(pose, measuredCentroid - rotatedCentroid);
    pose[12] = 0.0f;
    pose[13] = 0.0f;
    pose[14] = 0.0f;
    pose[15] = 1.0f;
    return pose;
}
