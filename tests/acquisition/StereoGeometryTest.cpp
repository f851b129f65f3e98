/*
 * Tests rectification and triangulation of a camera pair against values obtained another way:
 * closed formulas for parallel cameras, known world points, and Eigen's SVD. LookAt builds a
 * camera and Project turns a world point into a pixel without using the model's own projection.
 * Such pixels are either rectified and triangulated as a pair, or passed unrectified, with their
 * projection matrices, to the linear method, which takes two or more cameras. The last test covers
 * input that has no solution, where the calls must report failure.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "acquisition/CameraModel.h"
#include "acquisition/StereoGeometry.h"

namespace {

// A distortion-free camera at `position` whose optical axis points at `target`.
CameraModel LookAt(const Eigen::Vector3f& position, const Eigen::Vector3f& target, const Eigen::Vector3f& up)
{
    CameraModel m;
    m.InitDefault(0);
    m.width = 1280;
    m.height = 1024;
    // The principal point is slightly off the image centre (640, 512), so code that assumed the
    // centre would give wrong positions.
    m.principalX = 640.5f;
    m.principalY = 511.25f;
    m.focalLength = 6.0f;
    m.pixelSize = 0.0053f;
    const Eigen::Vector3f z = (target - position).normalized();
    // The up vector must not be parallel to the viewing direction, or this cross product vanishes
    // and the camera has no x axis.
    const Eigen::Vector3f x = up.cross(z).normalized();
    const Eigen::Vector3f y = z.cross(x);
    float pose[16] = {x.x(), x.y(), x.z(), 0, y.x(), y.y(), y.z(), 0,
                      z.x(), z.y(), z.z(), 0, position.x(), position.y(), position.z(), 1};
    m.SetWorldFromCamera(pose);
    return m;
}

// Pinhole projection written out independently of the model's own helpers.
Eigen::Vector2f Project(const CameraModel& m, const Eigen::Vector3f& world)
{
    Eigen::Matrix3f r;
    Eigen::Vector3f t;
    for (int c = 0; c < 3; ++c) {
        for (int row = 0; row < 3; ++row) {
            // The pose is stored by columns, so element c * 4 + row is the given row of axis c.
            r(row, c) = m.worldFromCamera[c * 4 + row];
        }
        t(c) = m.worldFromCamera[12 + c];
    }
    // The transpose of a rotation is its inverse, which takes the world point into camera
    // coordinates.
    const Eigen::Vector3f p = r.transpose() * (world - t);
    const float f = m.focalLength / m.pixelSize;
    // The focal length in pixels is 6 / 0.0053 = 1132. With a scale of 1, a point 0.2 m off the
    // axis at 2 m lands 113.2 px from the principal point. Points must lie in front of the camera,
    // as z is not checked.
    return {m.principalX + m.scaleX * f * p.x() / p.z(), m.principalY + m.scaleY * f * p.y() / p.z()};
}

// Side 0 stands for the first camera of the geometry and side 1 for the second; mixing them up
// applies the wrong rotation and focal length.
void Rectify(const StereoGeometry& g, const Eigen::Vector2f& pixel, int side, float out[2])
{
    const float in[2] = {pixel.x(), pixel.y()};
    g.Rectify(in, side, out);
}

}  // namespace

TEST(StereoGeometry, ParallelCamerasKeepTheirAxesAndOnlyShiftAndScale)
{
    CameraModel a;
    a.InitDefault(0);  // x = -0.1, looking along +z
    CameraModel b;
    b.InitDefault(1);  // x = +0.1
    b.focalLength = 7.0f;  // fc of B differs from fr
    // The focal length was written directly, so the values derived from it are refreshed before
    // the geometry is built from the model.
    b.UpdateDerived();
    const StereoGeometry g(a, b);
    ASSERT_TRUE(g.IsValid());
    EXPECT_FLOAT_EQ(g.Baseline(), 0.2f);
    const CameraModel& left = g.LeftRectified();
    const float expectedAxes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(left.worldFromCamera[c * 4 + r], expectedAxes[c * 3 + r], 1e-7) << c << "," << r;
        }
    }
    EXPECT_FLOAT_EQ(left.worldFromCamera[12], -0.1f);
    EXPECT_FLOAT_EQ(g.RightRectified().worldFromCamera[12], 0.1f);

    const float fr = a.focalLength / a.pixelSize;
    const float fcB = b.focalLength / b.pixelSize;
    // Both extreme corners are included, since an error in scale grows with the distance from the
    // principal point.
    const float pixels[][2] = {{0, 0}, {320, 240}, {100.5f, 400.25f}, {639, 479}};
    for (const auto& p : pixels) {
        float l[2];
        float r[2];
        g.Rectify(p, 0, l);
        g.Rectify(p, 1, r);
        EXPECT_NEAR(l[0], p[0] - a.principalX, 1e-3);
        EXPECT_NEAR(l[1], p[1] - a.principalY, 1e-3);
        // Both images are rectified to the focal length of A, so pixels of B are scaled by fr /
        // fcB besides being shifted to its principal point.
        EXPECT_NEAR(r[0], (p[0] - b.principalX) * fr / fcB, 1e-3);
        EXPECT_NEAR(r[1], (p[1] - b.principalY) * fr / fcB, 1e-3);
        float back[2];
        // The way back is tried on side 1 because there the scaling has to be undone as well as
        // the shift.
        g.Unrectify(r, 1, back);
        EXPECT_NEAR(back[0], p[0], 1e-3);
        EXPECT_NEAR(back[1], p[1], 1e-3);
    }
}

TEST(StereoGeometry, TriangulatesKnownPointsOfAVergedPair)
{
    const Eigen::Vector3f up(0, 1, 0);
    CameraModel a = LookAt({-0.6f, 0.1f, 0.0f}, {0, 0, 2.0f}, up);
    // The cameras differ in height and depth and look at different targets, so rectification has
    // to rotate both images before their rows can agree.
    CameraModel b = LookAt({0.5f, -0.05f, 0.1f}, {0.1f, 0, 2.1f}, up);
    const StereoGeometry g(a, b);
    ASSERT_TRUE(g.IsValid());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.4f, 0.4f);
    for (int k = 0; k < 50; ++k) {
        const Eigen::Vector3f truth(u(rng), u(rng), 2.0f + u(rng));
        float l[2];
        float r[2];
        Rectify(g, Project(a, truth), 0, l);
        Rectify(g, Project(b, truth), 1, r);
        // Rectified rows of one point agree.
        EXPECT_NEAR(l[1], r[1], 2e-2);
        float p[3];
        ASSERT_TRUE(g.Triangulate(l, r, p));
        EXPECT_NEAR(p[0], truth.x(), 2e-4);
        EXPECT_NEAR(p[1], truth.y(), 2e-4);
        // Depth gets the wider tolerance because it comes from the disparity: with 1132 px and a
        // baseline of about 1.1 m, one pixel at 2 m is worth about 3 mm.
        EXPECT_NEAR(p[2], truth.z(), 5e-4);
    }
}

TEST(StereoGeometry, LinearTriangulationAgreesWithPairTriangulation)
{
    const Eigen::Vector3f up(0, 1, 0);
    const CameraModel cams[] = {
        LookAt({-0.6f, 0.1f, 0.0f}, {0, 0, 2}, up),
        LookAt({0.5f, -0.05f, 0.1f}, {0, 0, 2}, up),
        LookAt({0.0f, 0.7f, 0.2f}, {0, 0, 2}, up),
        LookAt({1.5f, 0.0f, 1.2f}, {0, 0, 2}, up),
    };
    CameraModel a = cams[0];
    CameraModel b = cams[1];
    const StereoGeometry g(a, b);
    const Eigen::Vector3f truth(0.13f, -0.21f, 2.3f);

    std::vector<StereoGeometry::Observation> obs;
    for (const CameraModel& c : cams) {
        const Eigen::Vector2f px = Project(c, truth);
        // Observations hold the raw pixels, not the rectified ones, because each comes with the
        // full projection matrix of its own camera. They keep the order of cams, which the check
        // of obs[3] below relies on.
        StereoGeometry::Observation o;
        o.u = px.x();
        o.v = px.y();
        o.projection = StereoGeometry::ProjectionMatrix(c);
        obs.push_back(o);
    }
    float l[2];
    float r[2];
    Rectify(g, Project(a, truth), 0, l);
    Rectify(g, Project(b, truth), 1, r);
    float pair[3];
    ASSERT_TRUE(g.Triangulate(l, r, pair));

    float linear2[3];
    ASSERT_TRUE(StereoGeometry::TriangulateLinear({obs[0], obs[1]}, linear2));
    float linear4[3];
    ASSERT_TRUE(StereoGeometry::TriangulateLinear(obs, linear4));
    for (int k = 0; k < 3; ++k) {
        // Two cameras are compared with the pair method, as both see the same data; four cameras
        // are compared with the true point.
        EXPECT_NEAR(linear2[k], pair[k], 3e-4) << k;
        EXPECT_NEAR(linear4[k], truth[k], 1e-4) << k;
    }

    // The projection matrix reproduces the independent projection.
    const Eigen::Vector4d h(truth.x(), truth.y(), truth.z(), 1.0);
    // The projection yields homogeneous coordinates, so the pixel appears after division by the
    // third one.
    const Eigen::Vector3d x = obs[3].projection * h;
    EXPECT_NEAR(x.x() / x.z(), obs[3].u, 1e-3);
    EXPECT_NEAR(x.y() / x.z(), obs[3].v, 1e-3);
}

TEST(StereoGeometry, LinearTriangulationIsTheSmallestSingularVectorOfTheFullSvd)
{
    // Noisy observations of points 2-3 m away, triangulated from two to six
    // cameras, against Eigen's full SVD of the 2n × 4 system.
    const Eigen::Vector3f up(0, 1, 0);
    const CameraModel cams[] = {
        LookAt({-0.6f, 0.1f, 0.0f}, {0, 0, 2}, up),  LookAt({0.5f, -0.05f, 0.1f}, {0, 0, 2}, up),
        LookAt({0.0f, 0.7f, 0.2f}, {0, 0, 2}, up),   LookAt({1.5f, 0.0f, 1.2f}, {0, 0, 2}, up),
        LookAt({-1.4f, -0.3f, 0.9f}, {0, 0, 2}, up), LookAt({0.2f, -0.9f, 0.4f}, {0, 0, 2}, up),
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> place(-0.4f, 0.4f);
    // Noise of half a pixel leaves the equations without an exact solution. Different ways of
    // solving them would then give different points, which exact data would hide.
    std::normal_distribution<double> noise(0.0, 0.5);
    for (int trial = 0; trial < 200; ++trial) {
        const Eigen::Vector3f truth(place(rng), place(rng), 2.5f + place(rng));
        // Runs through 2, 3, 4, 5 and 6 cameras, 40 trials each. The upper end equals the size of
        // cams and must not exceed it.
        const int n = 2 + trial % 5;
        std::vector<StereoGeometry::Observation> obs;
        Eigen::MatrixXd a(2 * n, 4);
        for (int k = 0; k < n; ++k) {
            const Eigen::Vector2f px = Project(cams[k], truth);
            StereoGeometry::Observation o;
            o.u = px.x() + noise(rng);
            o.v = px.y() + noise(rng);
            o.projection = StereoGeometry::ProjectionMatrix(cams[k]);
            // Each view gives two equations that are zero for a point projecting exactly to (u,
            // v): v · P2 - P1 and P0 - u · P2, with P0 to P2 the rows of the projection matrix.
            a.row(2 * k) = -o.projection.row(1) + o.v * o.projection.row(2);
            a.row(2 * k + 1) = o.projection.row(0) - o.u * o.projection.row(2);
            obs.push_back(o);
        }
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
        // Eigen sorts singular values in decreasing order, so the last column of V belongs to the
        // smallest. Its sign is arbitrary, but dividing by x(3) below cancels it.
        const Eigen::Vector4d x = svd.matrixV().col(3);
        float p[3];
        ASSERT_TRUE(StereoGeometry::TriangulateLinear(obs, p));
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(p[k], x(k) / x(3), 1e-6) << "trial " << trial;
        }
    }
}

TEST(StereoGeometry, DegenerateInputTriangulatesNothing)
{
    const Eigen::Vector3f up(0, 1, 0);
    struct Case {
        const char* name;
        CameraModel a;
        CameraModel b;
    };
    CameraModel same = LookAt({0, 0, 0}, {0, 0, 2}, up);
    CameraModel alongBaseline = LookAt({0, 0, 0}, {0, 0, 2}, up);
    // Placed 1 m ahead of the other camera on its optical axis, so the baseline and the viewing
    // direction coincide.
    CameraModel inFront = LookAt({0, 0, 1}, {0, 0, 2}, up);
    CameraModel zeroPixel = LookAt({-0.2f, 0, 0}, {0, 0, 2}, up);
    // The focal length in pixels is focal length over pixel size, which has no finite value here.
    zeroPixel.pixelSize = 0.0f;
    zeroPixel.UpdateDerived();
    std::vector<Case> cases = {
        {"cameras at the same position", same, same},
        {"optical axis along the baseline", alongBaseline, inFront},
        {"zero pixel size", zeroPixel, LookAt({0.2f, 0, 0}, {0, 0, 2}, up)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StereoGeometry g(c.a, c.b);
        EXPECT_FALSE(g.IsValid());
        const float l[2] = {10, 20};
        const float r[2] = {-5, 20};
        // The sevens are markers: a failed Triangulate must leave the caller's output as it was.
        // Rectify, in contrast, reports an invalid geometry by writing NaN.
        float p[3] = {7, 7, 7};
        EXPECT_FALSE(g.Triangulate(l, r, p));
        EXPECT_EQ(p[0], 7.0f);
        float out[2];
        g.Rectify(l, 0, out);
        EXPECT_TRUE(std::isnan(out[0]));
    }

    CameraModel a;
    a.InitDefault(0);
    CameraModel b;
    b.InitDefault(1);
    const StereoGeometry g(a, b);
    const float l[2] = {10, 20};
    float p[3];
    // The same position on both sides gives a disparity of 10 - 10 = 0, and depth is found by
    // dividing by it.
    EXPECT_FALSE(g.Triangulate(l, l, p)) << "zero disparity has no depth";

    EXPECT_FALSE(StereoGeometry::TriangulateLinear({}, p));
    StereoGeometry::Observation one;
    one.projection = StereoGeometry::ProjectionMatrix(a);
    // One view gives two equations for three unknown coordinates, so at least two observations are
    // needed.
    EXPECT_FALSE(StereoGeometry::TriangulateLinear({one}, p));
}
