/*
 * Checks the geometry helpers: the finite test for poses, the collinearity test for point sets,
 * and the conversions between Euler angles in degrees and row-major matrices. The forward
 * conversion is compared with Eigen first; the tests of the way back then build their poses with
 * it and look at what EulerFromPose returns. Fixed seeds make the random angles repeat from run to
 * run.
 */
#include "core/Geometry.h"

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

TEST(Geometry, IsFiniteRejectsNaNAndInfinityAnywhere)
{
    std::array<float, 16> m{1, 0, 0, 0.5f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(IsFinite(m));
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    // Elements 0, 7 and 15 are the first, one in the middle and the last, so a check that stops
    // early or leaves out the bottom row is caught.
    for (float value : bad)
        for (int k : {0, 7, 15}) {
            std::array<float, 16> copy = m;
            copy[k] = value;
            EXPECT_FALSE(IsFinite(copy)) << "element " << k << " = " << value;
        }
}

TEST(Geometry, IsCollinearUsesTheLineToTheFarthestPoint)
{
    using Points = std::vector<std::array<float, 3>>;
    struct Case {
        const char* name;
        Points points;
        bool collinear;
    };
    // The limit lies between 0.005 and 0.02. Fewer than three points, or points all on one spot,
    // count as collinear because they span no plane. In the row with the near second point, a line
    // through the first two would pass about 0.62 from the third, while the line to the farthest
    // point leaves the second only 0.008 off.
    const Case cases[] = {
        {"no points", {}, true},
        {"two points", {{0, 0, 0}, {1, 1, 1}}, true},
        {"0.005 off the line", {{0, 0, 0}, {0.5f, 0.005f, 0}, {1, 0, 0}}, true},
        {"0.02 off the line", {{0, 0, 0}, {0.5f, 0.02f, 0}, {1, 0, 0}}, false},
        {"0.02 off along z, skew line", {{1, 1, 1}, {1.5f, 1.5f, 1.02f}, {2, 2, 1}, {3, 3, 1}}, false},
        // The line through the first two points would miss the third by far;
        // the line to the farthest point keeps every point within 0.01.
        {"near second point does not set the line", {{0, 0, 0}, {0.01f, 0.008f, 0}, {1, 0, 0}}, true},
        {"all on one spot", {{0.2f, 0.3f, 0.4f}, {0.2f, 0.3f, 0.4f}, {0.2f, 0.3f, 0.4f}}, true},
        {"triangle", {{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsCollinear(c.points), c.collinear);
    }
}

TEST(Geometry, EulerRotationMatchesEigenAxisProducts)
{
    std::mt19937 engine(13);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    const double degToRad = 3.14159265358979323846 / 180.0;
    for (int i = 0; i < 200; ++i) {
        const double a = angle(engine), b = angle(engine), c = angle(engine);
        // The order of the product matters: applied to a point, the turn about Z acts first, then
        // Y, then X.
        const Eigen::Matrix3d expected = (Eigen::AngleAxisd(a * degToRad, Eigen::Vector3d::UnitX()) *
                                          Eigen::AngleAxisd(b * degToRad, Eigen::Vector3d::UnitY()) *
                                          Eigen::AngleAxisd(c * degToRad, Eigen::Vector3d::UnitZ()))
                                             .toRotationMatrix();
        const std::array<double, 9> r = EulerToRotation(a, b, c);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                EXPECT_NEAR(r[row * 3 + col], expected(row, col), 1e-12);

        const std::array<float, 16> pose = PoseFromEuler(0.1, -0.2, 0.3, a, b, c);
        // In the row-major 4x4 the translation is the last column, at 3, 7 and 11. It comes in as
        // double and is stored as float, hence the float comparison.
        EXPECT_FLOAT_EQ(pose[3], 0.1f);
        EXPECT_FLOAT_EQ(pose[7], -0.2f);
        EXPECT_FLOAT_EQ(pose[11], 0.3f);
        EXPECT_EQ(pose[15], 1.0f);
    }
}

TEST(Geometry, EulerFromPoseRecoversAnglesInZeroTo360)
{
    std::mt19937 engine(17);
    std::uniform_real_distribution<double> angle(0.0, 360.0);
    // The middle angle stays away from 90 degrees, where the outer two can no longer be separated.
    // Beyond it, (a + 180, 180 - b, c + 180) describes the same rotation, so the input could come
    // back as a different triple.
    std::uniform_real_distribution<double> tilt(-85.0, 85.0);
    for (int i = 0; i < 200; ++i) {
        const double a = angle(engine), b = tilt(engine), c = angle(engine);
        const std::array<double, 3> back = EulerFromPose(PoseFromEuler(0, 0, 0, a, b, c));
        // Negative angles come back shifted by a full turn: -30 as 330.
        const double bExpected = b < 0 ? b + 360.0 : b;
        // Measures the distance around the circle, so 359.9995 and 0.0003 are 0.0008 apart, not
        // almost 360.
        auto wrapped = [](double x, double y) { return std::fabs(std::remainder(x - y, 360.0)); };
        EXPECT_LT(wrapped(back[0], a), 1e-3);
        EXPECT_LT(wrapped(back[1], bExpected), 1e-3);
        EXPECT_LT(wrapped(back[2], c), 1e-3);
        for (double v : back) {
            EXPECT_GE(v, 0.0);
            EXPECT_LT(v, 360.0);
        }
    }
}

TEST(Geometry, EulerFromPoseAtGimbalLockKeepsTheRotation)
{
    for (double b : {90.0, -90.0}) {
        SCOPED_TRACE(b);
        // With b = 90 only the sum a + c shows in the matrix, here 80; with b = -90 only c - a,
        // here 20. The convention is to return 0 for the first angle and put everything into the
        // third.
        const std::array<float, 16> pose = PoseFromEuler(0, 0, 0, 30.0, b, 50.0);
        const std::array<double, 3> angles = EulerFromPose(pose);
        EXPECT_EQ(angles[0], 0.0);
        // Rounding to float can push a sine slightly past 1, for which an arcsine gives NaN.
        EXPECT_FALSE(std::isnan(angles[1]));
        const std::array<float, 16> rebuilt = PoseFromEuler(0, 0, 0, angles[0], angles[1], angles[2]);
        // The angles are not unique here, so the rebuilt matrices are compared instead.
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(rebuilt[k], pose[k], 1e-4f) << "element " << k;
    }
}
