/*
 * Compares AbsoluteOrientation, which finds the rotation and translation carrying model points
 * onto measured ones, with Eigen's umeyama as an independent solution. A scene holds two parallel
 * point lists; the same scene goes to the solver in float and to Reference in double, and the two
 * 4x4 matrices are compared entry by entry, the solver's being row-major. Inputs that leave the
 * rotation undetermined have no single right matrix, so they are judged by where the pose sends
 * the points, or only by being finite.
 */
#include "core/AbsoluteOrientation.h"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

// Entry i of one list is the partner of entry i of the other, so both must be filled together and
// stay equally long.
struct RandomScene {
    std::vector<Vec3f> model;
    std::vector<Vec3f> measured;
};

// Model points in a 0.3 m box, measured = R * model + t (+ noise).
RandomScene MakeScene(std::mt19937& rng, int count, float noiseSigma)
{
    std::uniform_real_distribution<float> box(-0.15f, 0.15f);
    std::uniform_real_distribution<float> place(-1.5f, 1.5f);
    // A normal distribution needs a standard deviation above zero, so 1 stands in when no noise is
    // wanted. That value never reaches the points, because the loop draws noise only under the
    // same sigma test.
    std::normal_distribution<float> noise(0.0f, noiseSigma > 0.0f ? noiseSigma : 1.0f);
    std::normal_distribution<double> gauss(0.0, 1.0);

    // Four independent Gaussian values, normalised, give a rotation spread evenly over all
    // orientations; drawing them from a box would favour some directions.
    Eigen::Quaterniond rotation(gauss(rng), gauss(rng), gauss(rng), gauss(rng));
    rotation.normalize();
    const Eigen::Matrix3f r = rotation.toRotationMatrix().cast<float>();
    // The added 2 puts the depth between 0.5 and 3.5 m. A model point lies at most about 0.26 m
    // from its origin, so the scene stays in front of z = 0.
    const Vec3f t(place(rng), place(rng), place(rng) + 2.0f);

    RandomScene scene;
    for (int i = 0; i < count; ++i) {
        const Vec3f p(box(rng), box(rng), box(rng));
        Vec3f q = r * p + t;
        if (noiseSigma > 0.0f)
            q += Vec3f(noise(rng), noise(rng), noise(rng));
        scene.model.push_back(p);
        scene.measured.push_back(q);
    }
    return scene;
}

Eigen::Matrix4d Reference(const RandomScene& scene)
{
    Eigen::Matrix3Xd src(3, scene.model.size());
    Eigen::Matrix3Xd dst(3, scene.measured.size());
    for (std::size_t i = 0; i < scene.model.size(); ++i) {
        src.col(i) = scene.model[i].cast<double>();
        dst.col(i) = scene.measured[i].cast<double>();
    }
    // The last argument turns scale estimation off, leaving a rigid transform; with a scale, noisy
    // scenes would give a matrix that a rigid solver cannot match.
    return Eigen::umeyama(src, dst, false);
}

bool AllFinite(const PoseMatrix& pose)
{
    for (float v : pose)
        if (!std::isfinite(v))
            return false;
    return true;
}

}  // namespace

TEST(AbsoluteOrientation, AgreesWithUmeyamaOnRandomPoses)
{
    std::mt19937 rng(1234);
    for (float sigma : {0.0f, 0.0005f, 0.002f}) {
        // Three points are the fewest that can fix a pose. Three sigmas, 18 counts and 20 trials
        // make 1080 scenes. With noise the expected pose is the least-squares one, not the pose
        // used to build the scene.
        for (int count = 3; count <= 20; ++count) {
            for (int trial = 0; trial < 20; ++trial) {
                SCOPED_TRACE(testing::Message() << "sigma " << sigma << " points " << count << " trial " << trial);
                const RandomScene scene = MakeScene(rng, count, sigma);
                const Eigen::Matrix4d expected = Reference(scene);
                const PoseMatrix pose = AbsoluteOrientation(scene.model, scene.measured);
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c)
                        ASSERT_NEAR(pose[r * 4 + c], expected(r, c), 1e-5) << "entry " << r << ", " << c;
            }
        }
    }
}

TEST(AbsoluteOrientation, AgreesWithUmeyamaOnPlanarTargetsAndHalfTurns)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> box(-0.1f, 0.1f);
    struct Case {
        const char* name;
        float angle;
        Vec3f axis;
        bool planar;
    };
    // At a half turn the scalar part of the rotation's quaternion is zero. For a flat target a
    // mirror image fits as well as the true rotation, so the solver has to settle on the proper
    // rotation.
    const Case cases[] = {
        {"identity", 0.0f, {0, 0, 1}, false},
        {"half turn about x", static_cast<float>(M_PI), {1, 0, 0}, false},
        {"half turn about a skew axis", static_cast<float>(M_PI), {1, -2, 0.5f}, true},
        {"planar target", 1.3f, {0.3f, 1, 0}, true},
        {"small rotation", 1e-3f, {0, 1, 1}, true},
    };
    for (const Case& c : cases) {
        for (int count : {3, 4, 6}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << count << " points");
            // AngleAxis expects a unit axis, and the table's axes, such as (1, -2, 0.5), are not
            // all of length 1.
            const Eigen::Matrix3f r = Eigen::AngleAxisf(c.angle, c.axis.normalized()).toRotationMatrix();
            RandomScene scene;
            for (int i = 0; i < count; ++i) {
                const Vec3f p(box(rng), box(rng), c.planar ? 0.0f : box(rng));
                scene.model.push_back(p);
                scene.measured.push_back(r * p + Vec3f(0.1f, 0.2f, 1.5f));
            }
            const Eigen::Matrix4d expected = Reference(scene);
            const PoseMatrix pose = AbsoluteOrientation(scene.model, scene.measured);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    ASSERT_NEAR(pose[i * 4 + j], expected(i, j), 1e-5) << "entry " << i << ", " << j;
        }
    }
}

TEST(AbsoluteOrientation, DegenerateInputsStayFinite)
{
    const Vec3f t(0.3f, -0.2f, 1.8f);
    const Eigen::Matrix3f r = Eigen::AngleAxisf(0.7f, Vec3f(1, 2, 3).normalized()).toRotationMatrix();
    struct Case {
        const char* name;
        std::vector<Vec3f> model;
    };
    // Points on one line leave the turn about that line free, and points on one spot leave the
    // whole rotation free.
    const Case cases[] = {
        {"collinear", {{0, 0, 0}, {0.05f, 0, 0}, {0.12f, 0, 0}, {0.2f, 0, 0}}},
        {"two points", {{0, 0, 0}, {0.1f, 0.02f, 0}}},
        {"coincident", {{0.01f, 0.02f, 0.03f}, {0.01f, 0.02f, 0.03f}, {0.01f, 0.02f, 0.03f}}},
        {"single point", {{0.05f, 0.0f, 0.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vec3f> measured;
        for (const Vec3f& p : c.model)
            measured.push_back(r * p + t);
        const PoseMatrix pose = AbsoluteOrientation(c.model, measured);
        ASSERT_TRUE(AllFinite(pose));
        // Any of the equally good solutions still carries every point onto its partner.
        for (std::size_t i = 0; i < c.model.size(); ++i)
            EXPECT_LT((TransformPoint(pose, c.model[i]) - measured[i]).norm(), 1e-5f);
        EXPECT_FLOAT_EQ(pose[15], 1.0f);
    }

    // Every measured point at one spot: no rotation can be found, the result stays finite.
    const std::vector<Vec3f> model{{0, 0, 0}, {0.1f, 0, 0}, {0, 0.1f, 0}};
    // The model spans a triangle but its partners coincide, so no rigid motion can match them and
    // there is no residual to check.
    const std::vector<Vec3f> measured(3, t);
    EXPECT_TRUE(AllFinite(AbsoluteOrientation(model, measured)));
    EXPECT_TRUE(AllFinite(AbsoluteOrientation(nullptr, nullptr, 0)));
}
