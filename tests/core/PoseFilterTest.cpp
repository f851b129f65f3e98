/*
 * Tests the double exponential smoother alone and then PoseFilter, which smooths position and
 * orientation with separate factors. Poses are built from an axis, an angle and a translation,
 * passed through Apply in sequence, and compared with the input or with the earlier pose. The
 * filters carry state from one call to the next, so the order of the Apply, Reset and setter calls
 * is part of each test. The last test sweeps a rotation through the point where the quaternion
 * taken from a matrix changes sign.
 */
#include "core/PoseFilter.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/TQuaternion.h"

namespace {

// Dividing by n inside s normalises the axis, so any non-zero axis will do; a zero axis would
// divide by zero.
TQuaternion AboutAxis(float angle, float ax, float ay, float az)
{
    const float n = std::sqrt(ax * ax + ay * ay + az * az);
    const float s = std::sin(angle / 2) / n;
    return TQuaternion(std::cos(angle / 2), ax * s, ay * s, az * s);
}

PoseMatrix PoseOf(const TQuaternion& q, const Vec3f& t)
{
    PoseMatrix pose = q.ToMatrix();
    SetPoseTranslation(pose, t);
    return pose;
}

void ExpectPoseNear(const PoseMatrix& a, const PoseMatrix& b, float tolerance)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << "entry " << i;
}

}  // namespace

TEST(DoubleExponentialSmoother, FirstUpdateReturnsInputThenSmooths)
{
    DoubleExponentialSmoother s(0.21);
    EXPECT_TRUE(s.IsUnset());
    EXPECT_DOUBLE_EQ(s.Update(3.5), 3.5);
    // Brown: s1 = a x + (1 - a) s1, s2 = a s1 + (1 - a) s2, out 2 s1 - s2.
    const double s1 = 0.21 * 4.5 + 0.79 * 3.5;
    const double s2 = 0.21 * s1 + 0.79 * 3.5;
    // In numbers: s1 = 3.71 and s2 = 3.5441, so the output is 3.8759. A step of 1 moves the output
    // by 2a - a^2 = 0.3759.
    EXPECT_DOUBLE_EQ(s.Update(4.5), 2 * s1 - s2);
    s.SetAlpha(0.5);
    EXPECT_TRUE(s.IsUnset());
    EXPECT_DOUBLE_EQ(s.Update(-1.25), -1.25);

    // With a factor of 1, s1 and s2 both equal x, so 2 s1 - s2 gives x back on every update.
    DoubleExponentialSmoother passThrough(1.0);
    for (double x : {0.0, 1.0, -7.0, 0.003})
        EXPECT_DOUBLE_EQ(passThrough.Update(x), x);
}

TEST(PoseFilter, FactorOnePassesPosesUnchanged)
{
    PoseFilter filter(1.0, 1.0);
    for (int i = 0; i < 5; ++i) {
        const PoseMatrix pose = PoseOf(AboutAxis(0.3f * i, 1, 2, 3), {0.1f * i, -0.02f * i * i, 1.0f});
        ExpectPoseNear(filter.Apply(pose), pose, 1e-6f);
    }
}

TEST(PoseFilter, SlowFactorFollowsSlowlyAndFirstUpdateAfterResetIsExact)
{
    PoseFilter filter(0.01, 0.01);
    const PoseMatrix start = PoseOf(AboutAxis(0.2f, 0, 0, 1), {0, 0, 1});
    const PoseMatrix moved = PoseOf(AboutAxis(0.6f, 0, 0, 1), {0.1f, 0, 1});
    ExpectPoseNear(filter.Apply(start), start, 1e-6f);
    const PoseMatrix out = filter.Apply(moved);
    EXPECT_GT(out[3], 0.0f);
    // By the same formula a factor of 0.01 moves 0.0199 of the step: 0.1 gives about 0.002.
    EXPECT_LT(out[3], 0.01f) << "a 0.99 position filter moves by about 2 % of the step";
    EXPECT_LT(TQuaternion::AngleBetween(TQuaternion::FromMatrix(out), TQuaternion::FromMatrix(start)), 1.0f);

    filter.Reset();
    ExpectPoseNear(filter.Apply(moved), moved, 1e-6f);
}

TEST(PoseFilter, FactorSettersResetOnlyTheirPart)
{
    PoseFilter filter(0.2, 0.2);
    const PoseMatrix a = PoseOf(AboutAxis(0.0f, 0, 0, 1), {0, 0, 1});
    const PoseMatrix b = PoseOf(AboutAxis(1.0f, 0, 0, 1), {0.2f, 0, 1});
    filter.Apply(a);
    // Setting the same value again still restarts the orientation, so the reset does not depend on
    // the factor changing.
    filter.SetOrientationFactor(0.2);
    const PoseMatrix out = filter.Apply(b);
    // Orientation restarted at b; position still smoothed from a.
    EXPECT_NEAR(TQuaternion::AngleBetween(TQuaternion::FromMatrix(out), TQuaternion::FromMatrix(b)), 0.0f, 0.05f);
    // The smoothed x is 0.36 * 0.2 = 0.072; a restarted position would return 0.2 and fail.
    EXPECT_LT(out[3], 0.15f);

    filter.SetPositionFactor(0.2);
    // Without the restart, the position would still carry b and come out near 0.051 instead of 0.
    EXPECT_FLOAT_EQ(filter.Apply(a)[3], 0.0f);
}

TEST(PoseFilter, QuaternionSignFlipDoesNotDisturbTheOrientation)
{
    // FromMatrix returns the other sign once a rotation passes 240 degrees:
    // sweep across that point.
    const TQuaternion before = TQuaternion::FromMatrix(PoseOf(AboutAxis(4.1f, 1, 0, 0), {0, 0, 1}));
    const TQuaternion after = TQuaternion::FromMatrix(PoseOf(AboutAxis(4.3f, 1, 0, 0), {0, 0, 1}));
    ASSERT_LT(before.Dot(after), 0.0f) << "the sweep must contain a sign flip";

    PoseFilter filter(0.16, 0.16);
    for (int i = 0; i < 40; ++i) {
        // The sweep runs from 3.8 to 4.58 rad in steps of about 1.1 degrees and passes 240 degrees
        // (4.189 rad) between frames 19 and 20.
        const float angle = 3.8f + 0.02f * i;
        const PoseMatrix pose = PoseOf(AboutAxis(angle, 1, 0, 0), {0, 0, 1});
        const PoseMatrix out = filter.Apply(pose);
        const TQuaternion q = TQuaternion::FromMatrix(out);
        // The smoothed rotation stays about x and close behind the input.
        EXPECT_LT(TQuaternion::AngleBetween(q, TQuaternion::FromMatrix(pose)), 3.0f) << "frame " << i;
        // A rotation about x leaves element 0 at 1; blending quaternions of opposite sign could
        // tip the axis or collapse the rotation.
        EXPECT_NEAR(out[0], 1.0f, 1e-5f) << "frame " << i;
    }
}
