/*
 * Rectifies two cameras onto common axes, with x along the baseline, so that matching points share
 * a row, and turns matches back into world points. The constructor derives the axes, a homography
 * per camera and the inverses, and sets `valid` from whether they came out finite and invertible;
 * Rectify, Unrectify and Triangulate give no usable result without it. Triangulate expects
 * coordinates that have already been through Rectify. TriangulateLinear and ProjectionMatrix use
 * none of this state: the first solves for a point from two or more observations, each with its
 * own 3×4 projection.
 */
#include "acquisition/StereoGeometry.h"

#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "core/MoxMatrix.h"

namespace {

using Vec3 = Eigen::Vector3f;

// The poses are column-major 4×4, so columns 0 to 2 are the camera's axes in world coordinates and
// column 3 is its position.
Vec3 Column(const float m[16], int c)
{
    return Vec3(m[c * 4 + 0], m[c * 4 + 1], m[c * 4 + 2]);
}

bool AllFinite(const float* v, int n)
{
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

// Both rectified cameras take their intrinsics from camera A, because rows and disparities are
// comparable only with one focal length. The principal point is zero, so rectified coordinates
// count from the optical axis and can be negative.
void SetRectified(CameraModel& rect, const CameraModel& a, const Vec3 axes[3], const Vec3& position)
{
    rect.focalLength = a.focalLength;
    rect.pixelSize = a.pixelSize;
    rect.scaleX = 1.0f;
    rect.scaleY = 1.0f;
    rect.principalX = 0.0f;
    rect.principalY = 0.0f;
    rect.width = a.width;
    rect.height = a.height;
    for (float& d : rect.distortion) {
        d = 0.0f;
    }
    rect.fisheye = 0;
    rect.undistortionMap.clear();
    float pose[16] = {};
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            // The axes become the columns of the rotation, which makes the pose map from the
            // rectified camera to the world.
            pose[c * 4 + r] = axes[c][r];
        }
    }
    pose[12] = position.x();
    pose[13] = position.y();
    pose[14] = position.z();
    pose[15] = 1.0f;
    rect.SetWorldFromCamera(pose);
}

}  // namespace

StereoGeometry::StereoGeometry() = default;

StereoGeometry::StereoGeometry(CameraModel& a, CameraModel& b)
{
    if (!a.HasUndistortionMap()) {
        a.BuildUndistortionMap();
        b.BuildUndistortionMap();
    }
    focalLength = a.focalLength;
    pixelSize = a.pixelSize;
    rectifiedFocal = focalLength / pixelSize;

    const Vec3 tA = Column(a.worldFromCamera, 3);
    const Vec3 tB = Column(b.worldFromCamera, 3);
    const Vec3 zA = Column(a.worldFromCamera, 2);
    const Vec3 d = tB - tA;
    baseline = d.norm();
    // Coinciding cameras give a division by zero here; the non-finite values are caught by frameOk
    // below.
    const Vec3 e1 = d / baseline;
    // The part of A's optical axis perpendicular to the baseline.
    const Vec3 perpendicular = e1.cross(zA.cross(e1));
    const float perpendicularLength = perpendicular.norm();
    // With e1 = (1, 0, 0) and zA = (0.6, 0, 0.8) the perpendicular part is (0, 0, 0.8), so e3 =
    // (0, 0, 1) and e2 = (0, 1, 0). The order of the cross product for e2 keeps the axes
    // right-handed.
    const Vec3 e3 = perpendicular / perpendicularLength;
    const Vec3 e2 = e3.cross(e1);
    const Vec3 axes[3] = {e1, e2, e3};

    // The perpendicular length approaches zero when A looks along the baseline, which leaves the
    // direction of e3 undetermined.
    const bool frameOk = std::isfinite(baseline) && baseline > 1e-9f && std::isfinite(perpendicularLength) &&
                         perpendicularLength > 1e-6f && std::isfinite(rectifiedFocal) && rectifiedFocal > 0.0f;

    SetRectified(leftRectified, a, axes, tA);
    SetRectified(rightRectified, a, axes, tB);
    if (!frameOk) {
        return;
    }

    float axesArray[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            axesArray[i][k] = axes[i][k];
        }
    }
    BuildHomography(a, axesArray, leftHomography);
    BuildHomography(b, axesArray, rightHomography);
    if (!AllFinite(leftHomography, 9) || !AllFinite(rightHomography, 9)) {
        return;
    }
    const bool leftInvertible = mox_invert_mat33(leftHomography, leftInverse);
    const bool rightInvertible = mox_invert_mat33(rightHomography, rightInverse);
    // Triangulate goes through the left rectified pose, so that pose has to be finite as well.
    valid = leftInvertible && rightInvertible && AllFinite(leftInverse, 9) && AllFinite(rightInverse, 9) &&
            AllFinite(leftRectified.worldFromCamera, 16);
}

// Computes the matrix that turns a pixel (u, v, 1) into its viewing ray ((u - cx) / scaleX, (v -
// cy) / scaleY, fc) and expresses it along the rectified axes. Depth plays no part, as rectifying
// only rotates the camera about its centre.
void StereoGeometry::BuildHomography(const CameraModel& camera, const float axes[3][3], float out[9]) const
{
    const Vec3 c0 = Column(camera.worldFromCamera, 0);
    const Vec3 c1 = Column(camera.worldFromCamera, 1);
    const Vec3 c2 = Column(camera.worldFromCamera, 2);
    const float fc = camera.focalLength / camera.pixelSize;
    for (int i = 0; i < 3; ++i) {
        const Vec3 e(axes[i][0], axes[i][1], axes[i][2]);
        const float h0 = e.dot(c0) / camera.scaleX;
        const float h1 = e.dot(c1) / camera.scaleY;
        const float h2 = fc * e.dot(c2) - h0 * camera.principalX - h1 * camera.principalY;
        // Scaling the first two rows makes the quotient with the third come out in rectified
        // pixels. With aligned axes, unit scales, both focal lengths 1000 and cx = 320, u = 420
        // gives 1000 · 100 over 1000, which is 100.
        const float scale = i < 2 ? rectifiedFocal : 1.0f;
        // Row i of a column-major 3×3.
        out[0 * 3 + i] = scale * h0;
        out[1 * 3 + i] = scale * h1;
        out[2 * 3 + i] = scale * h2;
    }
}

// Side 0 is camera A and any other value camera B. An invalid geometry yields NaN, so callers must
// be prepared for non-finite positions.
void StereoGeometry::Rectify(const float point[2], int side, float out[2]) const
{
    if (!valid) {
        out[0] = out[1] = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    mox_mult_mat33vect2(side == 0 ? leftHomography : rightHomography, point, out);
}

void StereoGeometry::Unrectify(const float point[2], int side, float out[2]) const
{
    if (!valid) {
        out[0] = out[1] = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    mox_mult_mat33vect2(side == 0 ? leftInverse : rightInverse, point, out);
}

// Both points must be rectified. On failure `out` is left untouched.
bool StereoGeometry::Triangulate(const float left[2], const float right[2], float out[3]) const
{
    const float disparity = right[0] - left[0];
    if (!valid || disparity == 0.0f || !std::isfinite(disparity)) {
        return false;
    }
    // The right camera sits one baseline along x, so the disparity equals -baseline · focal /
    // depth and s is depth / focal. For baseline 0.5, focal 1000, left x 100 and right x 0, s is
    // 0.005 and the point lies at x = 0.5, z = 5 in the left rectified frame.
    const float s = -baseline / disparity;
    // The two rows of a real match differ slightly, so their mean is used.
    const float q[3] = {s * left[0], s * 0.5f * (left[1] + right[1]), s * rectifiedFocal};
    float p[3];
    mox_mult_mat44vect3(leftRectified.worldFromCamera, q, p);
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
        return false;
    }
    out[0] = p[0];
    out[1] = p[1];
    out[2] = p[2];
    return true;
}

namespace {

// The unit eigenvector of the symmetric positive semi-definite `m` for its
// smallest eigenvalue. The normal matrix of a triangulation has one eigenvalue
// far below the others, so inverse iteration from the eigenvector's usual
// direction converges in a few steps; the full eigensolver takes over when it
// does not (a singular or badly separated matrix).
bool SmallestEigenvector(const Eigen::Matrix4d& m, Eigen::Vector4d& x)
{
    const Eigen::LDLT<Eigen::Matrix4d> ldlt(m);
    if (ldlt.info() == Eigen::Success && ldlt.isPositive()) {
        x = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
        Eigen::Vector4d previous = x;
        for (int step = 0; step < 8; ++step) {
            // Each solve multiplies the component along an eigenvector by 1 / eigenvalue, so the
            // one with the smallest eigenvalue soon dominates.
            x = ldlt.solve(x);
            const double length = x.norm();
            // Written as a negation so that a NaN length also leaves the loop and falls through to
            // the full solver.
            if (!(length > 0.0) || !std::isfinite(length)) {
                break;
            }
            x /= length;
            // An eigenvector's sign is arbitrary; without aligning it, a flip between steps would
            // look like a large change and the test below would miss convergence.
            if (x.dot(previous) < 0.0) {
                x = -x;
            }
            // The squared norm means that successive unit vectors differ by less than 1e-15, about
            // the limit of double precision.
            if ((x - previous).squaredNorm() < 1e-30) {
                return true;
            }
            previous = x;
        }
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eigen(m);
    if (eigen.info() != Eigen::Success) {
        return false;
    }
    // Eigen sorts the eigenvalues in increasing order, so column 0 belongs to the smallest.
    x = eigen.eigenvectors().col(0);
    return true;
}

}  // namespace

// The projections are linear and have no distortion term, so u and v must already be undistorted.
// `out` is written only on success.
bool StereoGeometry::TriangulateLinear(const std::vector<Observation>& observations, float out[3])
{
    // An observation contributes two equations, and a point has three unknowns.
    if (observations.size() < 2) {
        return false;
    }
    // The right singular vector of A (rows [0, -1, v]·P and [1, 0, -u]·P per
    // observation) for its smallest singular value is the eigenvector of AᵀA
    // for its smallest eigenvalue; the 4 × 4 eigenproblem is far cheaper than
    // the SVD of A and agrees with it far below single precision here.
    Eigen::Matrix4d normal = Eigen::Matrix4d::Zero();
    for (const Observation& o : observations) {
        // Both rows are zero for a homogeneous point that projects exactly onto (u, v): they are u
        // = P0·X / P2·X and v = P1·X / P2·X multiplied out by the denominator.
        const Eigen::RowVector4d r0 = -o.projection.row(1) + o.v * o.projection.row(2);
        const Eigen::RowVector4d r1 = o.projection.row(0) - o.u * o.projection.row(2);
        normal.noalias() += r0.transpose() * r0;
        normal.noalias() += r1.transpose() * r1;
    }
    // A non-finite value in any observation spreads into the sum, so one check here covers them
    // all.
    if (!normal.allFinite()) {
        return false;
    }
    Eigen::Vector4d x;
    if (!SmallestEigenvector(normal, x)) {
        return false;
    }
    // A vanishing fourth component means a point at infinity, from (nearly) parallel rays. The
    // limit is relative to the other three, so it rejects points farther than about 1e12 world
    // units from the origin.
    if (std::fabs(x(3)) < 1e-12 * x.head<3>().norm() || x(3) == 0.0) {
        return false;
    }
    // The division also cancels the arbitrary sign of the eigenvector.
    const Eigen::Vector3d p = x.head<3>() / x(3);
    if (!p.allFinite()) {
        return false;
    }
    out[0] = static_cast<float>(p.x());
    out[1] = static_cast<float>(p.y());
    out[2] = static_cast<float>(p.z());
    return true;
}

// Returns the 3×4 matrix from homogeneous world points to homogeneous pixels, in double precision
// because TriangulateLinear squares its entries. Skew is taken as zero.
Eigen::Matrix<double, 3, 4> StereoGeometry::ProjectionMatrix(const CameraModel& model)
{
    // intrinsic is column-major: fx at 0, fy at 4, cx at 6, cy at 7.
    Eigen::Matrix<double, 3, 4> k = Eigen::Matrix<double, 3, 4>::Zero();
    k(0, 0) = model.intrinsic[0];
    k(0, 2) = model.intrinsic[6];
    k(1, 1) = model.intrinsic[4];
    k(1, 2) = model.intrinsic[7];
    k(2, 2) = 1.0;
    Eigen::Matrix4d c;
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            c(row, col) = model.cameraFromWorld[col * 4 + row];
        }
    }
    return k * c;
}
