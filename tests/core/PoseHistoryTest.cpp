/*
 * Tests how PoseHistory predicts a pose from the last three pushed ones. PushPose stores timed
 * poses, Predict extrapolates to a given time and reports whether the history is complete and
 * fresh enough, and the predicted pose and markers are read afterwards. Translation follows the
 * elapsed time, while rotation advances by a whole frame step whatever the time. Further cases
 * cover poses with equal times and very large clock values.
 */
#include "core/PoseHistory.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

// Rotation about z by half-angle h, in the system's quaternion form.
TQuaternion AboutZ(float halfAngle)
{
    return TQuaternion(std::cos(halfAngle), 0.0f, 0.0f, std::sin(halfAngle));
}

PoseMatrix PoseOf(const TQuaternion& q, const Vec3f& t)
{
    PoseMatrix pose = q.ToMatrix();
    SetPoseTranslation(pose, t);
    return pose;
}

}  // namespace

TEST(PoseHistory, PredictsOnlyWithThreeFreshPoses)
{
    PoseHistory history({{0.0f, 0.0f, 0.0f}});
    const PoseMatrix pose = PoseOf(TQuaternion(), {0, 0, 1});
    EXPECT_FALSE(history.Predict(10.0));
    history.PushPose(pose, 10.00);
    history.PushPose(pose, 10.01);
    EXPECT_FALSE(history.Predict(10.02)) << "two poses";
    history.PushPose(pose, 10.02);
    EXPECT_TRUE(history.Predict(10.03));
    EXPECT_TRUE(history.Predict(10.12)) << "0.1 s after the newest pose";
    EXPECT_FALSE(history.Predict(10.1201)) << "older than 0.1 s";
    // The refused call also clears the earlier successful prediction, so HasPrediction reflects
    // the latest Predict.
    EXPECT_FALSE(history.HasPrediction());
}

TEST(PoseHistory, ExtrapolatesTranslationByVelocityAndRotationByOneInterval)
{
    PoseHistory history({{0.1f, 0.0f, 0.0f}, {0.0f, 0.2f, 0.0f}});
    const float h = 0.02f;  // half-angle step per frame
    history.PushPose(PoseOf(AboutZ(0 * h), {0.00f, 0, 1}), 5.00);
    history.PushPose(PoseOf(AboutZ(1 * h), {0.01f, 0, 1}), 5.01);
    history.PushPose(PoseOf(AboutZ(2 * h), {0.02f, 0, 1}), 5.02);
    // The newest pose is 5 ms old and the velocity is 0.01 m per 0.01 s = 1 m/s, so x becomes 0.02
    // + 0.005 = 0.025.
    ASSERT_TRUE(history.Predict(5.025));

    const PoseMatrix& predicted = history.PredictedPose();
    EXPECT_NEAR(predicted[3], 0.025f, 1e-4f);
    EXPECT_NEAR(predicted[7], 0.0f, 1e-6f);
    EXPECT_NEAR(predicted[11], 1.0f, 1e-6f);

    // Two more steps of the system's scaled logarithm beyond the middle pose:
    // half-angle h + 2 sin^2(h) / h, regardless of the elapsed time.
    const float expectedHalf = h + 2.0f * std::sin(h) * std::sin(h) / h;
    const TQuaternion q = TQuaternion::FromMatrix(predicted);
    // For a rotation about z, w and z are the cosine and sine of the half-angle, so atan2 recovers
    // it.
    EXPECT_NEAR(std::atan2(q.z, q.w), expectedHalf, 1e-5f);

    ASSERT_EQ(history.PredictedMarkers().size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // The markers must come from the predicted pose, in the order of the model points.
        const Vec3f expected = TransformPoint(predicted, history.ModelPoints()[i]);
        EXPECT_LT((history.PredictedMarkers()[i] - expected).norm(), 1e-6f);
    }
}

TEST(PoseHistory, ExtrapolateUsesTheScaledLogarithmAsTheSystemDefinesIt)
{
    struct Case {
        const char* name;
        TQuaternion q1, q2;
        float expectedHalf;
    };
    const float h = 0.3f;
    // For h = 0.3 the scaled form gives 0.582 where an exact logarithm would give 0.6, well beyond
    // the tolerance. The second case negates q1, and the answer must still continue from 0.1 the
    // short way round.
    const Case cases[] = {
        {"from identity", AboutZ(0.0f), AboutZ(h), 2.0f * std::sin(h) * std::sin(h) / h},
        {"q1 of the other sign", -AboutZ(0.1f), AboutZ(0.1f + h), 0.1f + 2.0f * std::sin(h) * std::sin(h) / h},
        {"no motion", AboutZ(0.4f), AboutZ(0.4f), 0.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TQuaternion r = PoseHistory::Extrapolate(c.q1, c.q2, 2.0f);
        // atan2 tells q from -q, as the result would differ by pi, so this also fixes the sign of
        // the returned quaternion.
        EXPECT_NEAR(std::atan2(r.z, r.w), c.expectedHalf, 1e-5f);
        EXPECT_NEAR(r.SquaredNorm(), 1.0f, 1e-5f);
    }
}

TEST(PoseHistory, StillVelocityWhenPosesShareATime)
{
    PoseHistory history;
    history.PushPose(PoseOf(TQuaternion(), {0, 0, 0}), 1.0);
    history.PushPose(PoseOf(TQuaternion(), {0, 0, 0}), 2.0);
    // The last two poses share time 2.0, so their interval is zero and no velocity can be formed;
    // the prediction has to stay at the newest x, 0.5.
    history.PushPose(PoseOf(TQuaternion(), {0.5f, 0, 0}), 2.0);
    history.Predict(2.05);
    EXPECT_FLOAT_EQ(history.PredictedPose()[3], 0.5f);
}

TEST(PoseHistory, KeepsFrameIntervalsAfterDaysOfUptime)
{
    // Slot times are monotonic-clock seconds; kept as float they would round
    // a 60 Hz frame interval to the 15.6 ms float step at 2.3 days of uptime.
    const double t0 = 200000.0;
    const double frame = 1.0 / 60.0;
    PoseHistory history;
    for (int k = 0; k < 3; ++k)
        history.PushPose(PoseOf(TQuaternion(), {0.01f * static_cast<float>(k), 0, 0}), t0 + k * frame);
    // Half a frame after the newest pose, x is 0.02 + 0.5 * 0.01 = 0.025, which needs the frame
    // interval itself to be exact.
    ASSERT_TRUE(history.Predict(t0 + 2.5 * frame));
    EXPECT_NEAR(history.PredictedPose()[3], 0.025f, 1e-5f);
}
