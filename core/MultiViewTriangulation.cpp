/*
 * Each view adds two rows that are linear in the homogeneous point, and the SVD finds the unit
 * vector that comes closest to making all rows zero. The first solution gives the depths that
 * rescale the rows for the second. point is written in both passes, so it can hold an intermediate
 * value when false is returned.
 */
#include "core/MultiViewTriangulation.h"

#include <Eigen/SVD>

bool TriangulateNormalised(const std::vector<Eigen::Isometry3d>& cameraFromWorld,
                           const std::vector<Eigen::Vector2d>& normalised, Eigen::Vector3d& point)
{
    const size_t n = std::min(cameraFromWorld.size(), normalised.size());
    if (n < 2)
        return false;
    Eigen::MatrixXd a(2 * n, 4);
    for (size_t i = 0; i < n; ++i) {
        const Eigen::Matrix<double, 3, 4> p = cameraFromWorld[i].matrix().topRows<3>();
        a.row(static_cast<Eigen::Index>(2 * i)) = normalised[i].x() * p.row(2) - p.row(0);
        a.row(static_cast<Eigen::Index>(2 * i + 1)) = normalised[i].y() * p.row(2) - p.row(1);
    }
    // Two passes: the second weighs each view by its depth from the first, so the algebraic
    // error becomes the angular one.
    for (int pass = 0; pass < 2; ++pass) {
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
        const Eigen::Vector4d h = svd.matrixV().col(3);
        // Written negated so that NaN fails too; h[3] near zero means a point at infinity, as from
        // parallel rays.
        if (!(std::abs(h[3]) > 1e-12))
            return false;
        point = h.head<3>() / h[3];
        if (!point.allFinite())
            return false;
        if (pass == 1)
            break;
        for (size_t i = 0; i < n; ++i) {
            const double depth = (cameraFromWorld[i] * point).z();
            if (!(depth > 1e-6))
                return false;
            a.row(static_cast<Eigen::Index>(2 * i)) /= depth;
            a.row(static_cast<Eigen::Index>(2 * i + 1)) /= depth;
        }
    }
    // The second solve moved the point, so its depths are tested again.
    for (size_t i = 0; i < n; ++i)
        if (!((cameraFromWorld[i] * point).z() > 1e-6))
            return false;
    return true;
}
