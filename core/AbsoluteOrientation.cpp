#include "core/AbsoluteOrientation.h"

#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "core/TQuaternion.h"

namespace {

// The eigenvector of the largest eigenvalue of N, found the fast way: Newton
// on N's characteristic polynomial from above its largest root, then the
// largest column of adj(N - lambda I) (Horn 1987; the same idea as Theobald's
// QCP). Returns false when the root is not simple or the vector does not
// check out, so that the full decomposition can decide.
bool LargestEigenvectorFast(const Eigen::Matrix4d& n, Eigen::Vector4d& q)
{
    const Eigen::Matrix4d n2 = n * n;
    const double p2 = n2.trace();
    if (!(p2 > 0.0) || !std::isfinite(p2))
        return false;
    const double p3 = n2.cwiseProduct(n).sum();
    // det(N - lambda I) = lambda^4 + c2 lambda^2 + c1 lambda + c0 (trace N = 0).
    const double c2 = -0.5 * p2;
    const double c1 = -p3 / 3.0;
    const double c0 = n.determinant();

    // The Frobenius norm bounds every eigenvalue; Newton from above converges
    // monotonically to the largest root of a polynomial with real roots only.
    double lambda = std::sqrt(p2);
    for (int i = 0; i < 60; ++i) {
        const double l2 = lambda * lambda;
        const double value = (l2 + c2) * l2 + c1 * lambda + c0;
        const double slope = 4.0 * l2 * lambda + 2.0 * c2 * lambda + c1;
        if (slope == 0.0)
            break;
        const double step = value / slope;
        lambda -= step;
        if (std::fabs(step) <= 1e-13 * std::fabs(lambda))
            break;
    }

    Eigen::Matrix4d a = n;
    a.diagonal().array() -= lambda;
    // Cofactors of the symmetric A; any non-zero column of the adjugate is an
    // eigenvector when lambda is a simple root.
    auto minor3 = [&a](int row, int column) {
        int r[3], c[3];
        for (int i = 0, k = 0; i < 4; ++i)
            if (i != row)
                r[k++] = i;
        for (int i = 0, k = 0; i < 4; ++i)
            if (i != column)
                c[k++] = i;
        return a(r[0], c[0]) * (a(r[1], c[1]) * a(r[2], c[2]) - a(r[1], c[2]) * a(r[2], c[1]))
             - a(r[0], c[1]) * (a(r[1], c[0]) * a(r[2], c[2]) - a(r[1], c[2]) * a(r[2], c[0]))
             + a(r[0], c[2]) * (a(r[1], c[0]) * a(r[2], c[1]) - a(r[1], c[1]) * a(r[2], c[0]));
    };
    Eigen::Matrix4d adjugate;
    for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j) {
            const double cofactor = ((i + j) % 2 == 0 ? 1.0 : -1.0) * minor3(i, j);
            adjugate(i, j) = cofactor;
            adjugate(j, i) = cofactor;
        }
    int best = 0;
    for (int j = 1; j < 4; ++j)
        if (adjugate.col(j).squaredNorm() > adjugate.col(best).squaredNorm())
            best = j;
    const double length = adjugate.col(best).norm();
    if (!(length > 0.0) || !std::isfinite(length))
        return false;
    q = adjugate.col(best) / length;
    const double residual = (n * q - lambda * q).norm();
    return residual <= 1e-9 * std::sqrt(p2);
}

}  // namespace

PoseMatrix AbsoluteOrientation(const Vec3f* modelPoints, const Vec3f* measuredPoints,
                               std::size_t count, bool* degenerate)
{
    if (degenerate)
        *degenerate = false;
    if (count == 0)
        return IdentityPose();

    // Centroids and sums in double: the points are float, but centring points
    // a metre or more from the origin would otherwise cost digits of the rotation.
    Eigen::Vector3d modelSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d measuredSum = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < count; ++i) {
        modelSum += modelPoints[i].cast<double>();
        measuredSum += measuredPoints[i].cast<double>();
    }
    const Eigen::Vector3d modelMean = modelSum / static_cast<double>(count);
    const Eigen::Vector3d measuredMean = measuredSum / static_cast<double>(count);

    // S(a, b) = sum of a of the centred model point times b of the centred measured point.
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < count; ++i)
        s.noalias() += (modelPoints[i].cast<double>() - modelMean)
                     * (measuredPoints[i].cast<double>() - measuredMean).transpose();

    const double sxx = s(0, 0), sxy = s(0, 1), sxz = s(0, 2);
    const double syx = s(1, 0), syy = s(1, 1), syz = s(1, 2);
    const double szx = s(2, 0), szy = s(2, 1), szz = s(2, 2);
    Eigen::Matrix4d n;
    n << sxx + syy + szz, syz - szy, szx - sxz, sxy - syx,
         syz - szy, sxx - syy - szz, sxy + syx, szx + sxz,
         szx - sxz, sxy + syx, syy - sxx - szz, syz + szy,
         sxy - syx, szx + sxz, syz + szy, szz - sxx - syy;

    Eigen::Vector4d q(1.0, 0.0, 0.0, 0.0);
    bool found = LargestEigenvectorFast(n, q);
    // Repeated or vanishing largest eigenvalue (collinear or coincident
    // points): the full decomposition, eigenvalues in ascending order, so the
    // rotation is the last eigenvector that does not vanish.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver;
    if (!found)
        solver.compute(n);
    if (!found && solver.info() == Eigen::Success) {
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
    Eigen::Matrix3d r;
    r << pose[0], pose[1], pose[2], pose[4], pose[5], pose[6], pose[8], pose[9], pose[10];
    SetPoseTranslation(pose, (measuredMean - r * modelMean).cast<float>());
    pose[12] = 0.0f;
    pose[13] = 0.0f;
    pose[14] = 0.0f;
    pose[15] = 1.0f;
    return pose;
}
