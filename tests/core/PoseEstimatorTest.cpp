/*
 * Exercises PoseEstimator on made-up markers: a model is moved by a known pose, sometimes with one
 * marker shifted, and the result is fitted back. FitAndVerify takes the starting pairs in a
 * TargetMatch and writes the pose, the final pairs and the mismatch into the same object, so a
 * test builds a new match before each call. The expected scores follow from the number of pairs,
 * the distances left after the fit, and a factor that depends on whether a predicted pose is
 * given. The required pair count and the pose change penalty are also tested on their own.
 */
#include "core/PoseEstimator.h"

#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/TQuaternion.h"

namespace {

// Builds a row-major pose: rotation element (i, j) goes to index i * 4 + j, and the translation
// occupies indices 3, 7 and 11. The axis may have any length except zero, since it is normalised
// first.
PoseMatrix MakePose(float angleRad, const Vec3f& axis, const Vec3f& t)
{
    const Eigen::Matrix3f r = Eigen::AngleAxisf(angleRad, axis.normalized()).toRotationMatrix();
    PoseMatrix pose = IdentityPose();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            pose[i * 4 + j] = r(i, j);
    SetPoseTranslation(pose, t);
    return pose;
}

// Keeps the order of the points, so measured point i belongs to model point i and the tests can
// write their pairs as {i, i}.
std::vector<Vec3f> Transform(const PoseMatrix& pose, const std::vector<Vec3f>& points)
{
    std::vector<Vec3f> out;
    for (const Vec3f& p : points)
        out.push_back(TransformPoint(pose, p));
    return out;
}

TargetMatch MatchOf(std::initializer_list<Correspondence> pairs)
{
    TargetMatch match;
    match.target = 0;
    match.correspondences = pairs;
    return match;
}

// A square of side 0.1 m in the model's xy-plane.
const std::vector<Vec3f> kSquare{{-0.05f, -0.05f, 0}, {0.05f, -0.05f, 0}, {0.05f, 0.05f, 0}, {-0.05f, 0.05f, 0}};

}  // namespace

TEST(PoseEstimator, ExactFitScoresZeroWithAndWithoutPrediction)
{
    const PoseMatrix truth = MakePose(0.4f, {0, 1, 1}, {0.2f, 0.1f, 1.5f});
    const std::vector<Vec3f> measured = Transform(truth, kSquare);
    PoseEstimator estimator;
    for (bool withPrediction : {false, true}) {
        SCOPED_TRACE(withPrediction ? "prediction equal to the pose" : "no prediction");
        // Three pairs go in and four are expected back: the verification step has to find the
        // fourth marker itself from the fitted pose.
        TargetMatch match = MatchOf({{0, 0}, {1, 1}, {2, 2}});
        ASSERT_TRUE(estimator.FitAndVerify(match, kSquare, measured, withPrediction ? &truth : nullptr));
        EXPECT_EQ(match.correspondences.size(), 4u);
        EXPECT_NEAR(match.mismatch, 0.0f, 1e-6f);
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(match.pose[i], truth[i], 1e-5f);
    }
}

TEST(PoseEstimator, NewDetectionScoreIsMultipliedByTen)
{
    // Offsets of +-0.0002 along the model normal in a saddle pattern leave the
    // least-squares pose unchanged, so every distance is exactly 0.0002.
    const PoseMatrix truth = MakePose(0.0f, {0, 0, 1}, {0.0f, 0.0f, 1.0f});
    std::vector<Vec3f> shifted = kSquare;
    // The signs alternate around the square, so they sum to zero and so do their products with x
    // and with y. No shift or tilt of the plane can then reduce the error.
    const float signs[] = {1, -1, 1, -1};
    for (int i = 0; i < 4; ++i)
        shifted[i].z() += 0.0002f * signs[i];
    const std::vector<Vec3f> measured = Transform(truth, shifted);

    PoseEstimator estimator;
    TargetMatch match = MatchOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    ASSERT_TRUE(estimator.FitAndVerify(match, kSquare, measured, nullptr));
    EXPECT_EQ(match.correspondences.size(), 4u);
    // The four distances sum to 0.0008; divided by the squared pair count, 16, that is 0.00005,
    // and the factor 10 for a match without prediction makes it 0.0005.
    EXPECT_NEAR(match.mismatch, 0.0008f / 16.0f * 10.0f, 1e-6f);

    // With a prediction 1 mm and no degrees away the factor is the penalty, 1.
    PoseMatrix predicted = truth;
    // Index 3 is the x translation.
    predicted[3] += 0.001f;
    match = MatchOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    ASSERT_TRUE(estimator.FitAndVerify(match, kSquare, measured, &predicted));
    EXPECT_NEAR(match.mismatch, 0.0008f / 16.0f, 1e-6f);
}

TEST(PoseEstimator, PairsMeasuredPointsUpToOnePointTwoTimesTheMaximumMismatch)
{
    std::vector<Vec3f> model = kSquare;
    model.push_back({0.0f, 0.0f, 0.04f});
    const PoseMatrix truth = MakePose(1.1f, {1, 0, 0}, {-0.3f, 0.2f, 2.0f});
    struct Case {
        float offset;
        std::size_t pairs;
    };
    // The limit is 1.2 * 0.003 = 0.0036, so offsets of 0.0035 and 0.0037 lie just inside and just
    // outside it. The pose is rigid, so the offset in the model equals the distance in the
    // measurement.
    for (const Case& c : {Case{0.0035f, 5u}, Case{0.0037f, 4u}}) {
        SCOPED_TRACE(c.offset);
        std::vector<Vec3f> shifted = model;
        shifted[4].x() += c.offset;
        const std::vector<Vec3f> measured = Transform(truth, shifted);
        PoseEstimator estimator;  // maximum mismatch 0.003
        // Four pairs have to be enough here, or the second case would fail for its count instead
        // of returning a match without the fifth marker.
        estimator.SetModelpointsToMatch(4);
        TargetMatch match = MatchOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
        ASSERT_TRUE(estimator.FitAndVerify(match, model, measured, nullptr));
        EXPECT_EQ(match.correspondences.size(), c.pairs);
    }
}

TEST(PoseEstimator, RequiredCountFollowsSettings)
{
    struct Case {
        const char* name;
        bool threePoint;
        int toMatch;
        int modelSize;
        int required;
    };
    // The count is the smaller of the setting and the model size, except that three-point matching
    // lowers it to 3 for models of 4 or 5 points. At 6 points the ordinary rule is back: min(5, 6)
    // = 5.
    const Case cases[] = {
        {"4-point model, 5 to match", false, 5, 4, 4},
        {"8-point model, 5 to match", false, 5, 8, 5},
        {"3-point model", false, 5, 3, 3},
        {"three-point matching, 4 points", true, 5, 4, 3},
        {"three-point matching, 5 points", true, 5, 5, 3},
        {"three-point matching, 6 points", true, 5, 6, 5},
        {"6 to match, 7 points", false, 6, 7, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PoseEstimator estimator;
        estimator.SetThreePointMatching(c.threePoint);
        estimator.SetModelpointsToMatch(c.toMatch);
        EXPECT_EQ(estimator.RequiredCount(c.modelSize), c.required);
    }
}

TEST(PoseEstimator, TooFewPairsFailWithTheRawSum)
{
    // A 5-point model of which only 4 markers are measured, 5 required.
    std::vector<Vec3f> model = kSquare;
    model.push_back({0.0f, 0.0f, 0.04f});
    const PoseMatrix truth = MakePose(0.3f, {0, 0, 1}, {0, 0, 1});
    std::vector<Vec3f> measured = Transform(truth, kSquare);
    // Of this 1 mm shift the fit can absorb the parts that act like a shift or a tilt; about 0.25
    // mm stays at each corner, so the sum is near 0.001.
    measured[1].z() += 0.001f;
    PoseEstimator estimator;
    TargetMatch match = MatchOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    EXPECT_FALSE(estimator.FitAndVerify(match, model, measured, nullptr));
    EXPECT_EQ(match.correspondences.size(), 4u);
    // Not divided by n^2 nor multiplied: the plain sum of the four distances.
    float sum = 0.0f;
    // Uses the pose the failed call left in match, so the pose must be written even when false is
    // returned.
    for (int i = 0; i < 4; ++i)
        sum += (TransformPoint(match.pose, model[i]) - measured[i]).norm();
    EXPECT_GT(sum, 0.0005f);
    EXPECT_NEAR(match.mismatch, sum, 1e-5f);

    // With the setting at 4, the same four pairs meet min(4, 5) = 4 and the call succeeds.
    estimator.SetModelpointsToMatch(4);
    match = MatchOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
    EXPECT_TRUE(estimator.FitAndVerify(match, model, measured, nullptr));
}

TEST(PoseEstimator, PoseChangePenaltyAddsMillimetresAndDegrees)
{
    const PoseMatrix a = MakePose(0.0f, {0, 0, 1}, {0, 0, 1});
    struct Case {
        const char* name;
        PoseMatrix b;
        float penalty;
    };
    // Translation counts in millimetres and rotation in degrees, and the two are added: pi / 18 is
    // 10 degrees, and with 0.003 m that gives 10 + 3 = 13.
    const Case cases[] = {
        {"same", a, 0.0f},
        {"2 mm", MakePose(0.0f, {0, 0, 1}, {0, 0.002f, 1}), 2.0f},
        {"90 degrees", MakePose(static_cast<float>(M_PI / 2), {1, 0, 0}, {0, 0, 1}), 90.0f},
        {"both", MakePose(static_cast<float>(M_PI / 18), {0, 1, 0}, {0.003f, 0, 1}), 13.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(PoseEstimator::PoseChangePenalty(a, c.b), c.penalty, 0.02f);
    }
}
