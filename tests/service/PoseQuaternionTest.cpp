// The pose -> quaternion conversion of the pose outputs against Eigen, on every branch of the
// matrix-to-quaternion method and near its switch-over points.

#include <array>
#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/Geometry.h"
#include "service/PoseQuaternion.h"

using namespace Kestrix;

namespace {

Matrix4x4f PoseOf(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Matrix4x4f pose{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            pose[i * 4 + j] = static_cast<float>(r(i, j));
        pose[i * 4 + 3] = static_cast<float>(t(i));
    }
    pose[15] = 1.0f;
    return pose;
}

Eigen::Matrix3d RotationOf(const Matrix4x4f& pose)
{
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r(i, j) = pose[i * 4 + j];
    return r;
}

// Converts, then checks against Eigen's quaternion of the same float matrix (up to sign) and
// that the quaternion rotates like the matrix.
void ExpectMatchesEigen(const Matrix4x4f& pose, double tolerance = 2e-6)
{
    std::array<double, 3> position{};
    std::array<double, 4> q{};
    ASSERT_TRUE(PoseQuaternion(pose, position, q));
    EXPECT_EQ(position[0], pose[3]);
    EXPECT_EQ(position[1], pose[7]);
    EXPECT_EQ(position[2], pose[11]);
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-6);

    const Eigen::Matrix3d r = RotationOf(pose);
    const Eigen::Quaterniond expected(r);
    const Eigen::Quaterniond got(q[3], q[0], q[1], q[2]);
    const double sign = expected.dot(got) < 0.0 ? -1.0 : 1.0;
    EXPECT_NEAR(sign * got.x(), expected.x(), tolerance);
    EXPECT_NEAR(sign * got.y(), expected.y(), tolerance);
    EXPECT_NEAR(sign * got.z(), expected.z(), tolerance);
    EXPECT_NEAR(sign * got.w(), expected.w(), tolerance);
    EXPECT_LT((got.normalized().toRotationMatrix() - r).cwiseAbs().maxCoeff(), 4 * tolerance);
}

Eigen::Matrix3d AxisAngle(double degrees, const Eigen::Vector3d& axis)
{
    return Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
}

}  // namespace

TEST(PoseQuaternion, MatchesEigenOnEveryBranch)
{
    // Trace > 0 (w largest), then the three branches where x, y or z is the largest part.
    struct Case {
        const char* name;
        double degrees;
        Eigen::Vector3d axis;
    };
    const Case cases[] = {
        {"identity", 0.0, {1, 0, 0}},
        {"small turn, trace branch", 30.0, {1, 2, 3}},
        {"90 about z, trace branch", 90.0, {0, 0, 1}},
        {"x largest", 170.0, {1, 0.2, 0.1}},
        {"y largest", 170.0, {0.1, 1, 0.2}},
        {"z largest", 170.0, {0.2, 0.1, 1}},
        {"180 about x", 180.0, {1, 0, 0}},
        {"180 about y", 180.0, {0, 1, 0}},
        {"180 about z", 180.0, {0, 0, 1}},
        {"180 about a diagonal", 180.0, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectMatchesEigen(PoseOf(AxisAngle(c.degrees, c.axis), {0.1, -0.2, 1.5}));
    }
}

TEST(PoseQuaternion, MatchesEigenNearTheBranchSwitchAndOnNoisyMatrices)
{
    // The trace is 1 + 2 cos(angle): zero at 120 degrees, where the method changes branch.
    for (double degrees : {119.999, 119.99999, 120.0, 120.00001, 120.001, 179.999, 179.99999, 0.0001}) {
        for (const Eigen::Vector3d& axis : {Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0.3, -0.8, 0.5)}) {
            SCOPED_TRACE(testing::Message() << degrees << " degrees about " << axis.transpose());
            ExpectMatchesEigen(PoseOf(AxisAngle(degrees, axis), {0, 0, 0}));
        }
    }
    // Rotations built from Euler angles in single precision carry rounding noise, as the
    // engine's poses do; 90-degree steps put two diagonal entries in a tie.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> angle(0.0, 360.0);
    for (int i = 0; i < 500; ++i) {
        const Matrix4x4f pose = PoseFromEuler(0.1, 0.2, 0.3, angle(random), angle(random), angle(random));
        ExpectMatchesEigen(pose, 5e-6);
    }
    for (double a : {0.0, 90.0, 180.0, 270.0}) {
        for (double b : {0.0, 90.0, 180.0}) {
            SCOPED_TRACE(testing::Message() << "Euler " << a << " " << b);
            ExpectMatchesEigen(PoseFromEuler(0, 0, 0, a, b, 90.0), 5e-6);
        }
    }
}

TEST(PoseQuaternion, RefusesAPoseWithNonFiniteEntries)
{
    Matrix4x4f pose = PoseOf(Eigen::Matrix3d::Identity(), {0, 0, 0});
    pose[5] = std::nanf("");
    std::array<double, 3> position{9, 9, 9};
    std::array<double, 4> q{9, 9, 9, 9};
    EXPECT_FALSE(PoseQuaternion(pose, position, q));
    EXPECT_EQ(position[0], 9.0);
    EXPECT_EQ(q[3], 9.0);
}
