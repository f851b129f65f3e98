/*
 * Checks the filter's ramp helpers at hand-picked values, then feeds synthetic pose sequences
 * frame by frame into a filter and compares its output with the input. The filter keeps history
 * between calls, so each sequence gets its own instance and the order of frames matters. The
 * sequences cover rest, fast motion and slow drift.
 */
#include "core/TremorFilter.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace {

// The axis may have any length except zero, since it is normalised by dividing by n. The scalar
// part comes first and uses half the angle.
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

constexpr float kDegree = 3.14159265f / 180.0f;

}  // namespace

TEST(TremorFilter, RampsAndSmoothStep)
{
    // Worked midpoint: (0.055 - 0.01) / 0.09 = 0.5 on both ramps. They differ only in the row at
    // 0.1.
    struct Case {
        float value;
        float speed;
        float residual;
    };
    // low 0.01, high 0.1; the residual ramp is 0 at exactly its high end.
    const Case cases[] = {{0.0f, 0.0f, 0.0f}, {0.01f, 0.0f, 0.0f}, {0.055f, 0.5f, 0.5f},
                          {0.1f, 1.0f, 0.0f}, {0.2f, 1.0f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_NEAR(TremorFilter::SpeedRamp(c.value, 0.01f, 0.1f), c.speed, 1e-6f);
        EXPECT_NEAR(TremorFilter::ResidualRamp(c.value, 0.01f, 0.1f), c.residual, 1e-6f);
    }
    EXPECT_NEAR(TremorFilter::SmoothStep(0.0f), 0.0f, 1e-6f);
    EXPECT_NEAR(TremorFilter::SmoothStep(0.5f), 0.5f, 1e-6f);
    EXPECT_NEAR(TremorFilter::SmoothStep(1.0f), 1.0f, 1e-6f);
    // A straight line would also pass the three checks above; this one demands the slow start of
    // an S-curve.
    EXPECT_LT(TremorFilter::SmoothStep(0.25f), 0.25f);
}

TEST(TremorFilter, HoldsStillAtRestAfterItsHistoryFills)
{
    // The fixed seed repeats the same jitter on every run with the same standard library.
    std::mt19937 rng(7);
    std::normal_distribution<float> jitter(0.0f, 0.00002f);
    TremorFilter filter;
    PoseMatrix held{};
    for (int i = 0; i < 90; ++i) {
        const TQuaternion q = AboutAxis(0.5f + jitter(rng), 1, 1, 0);
        const PoseMatrix pose = PoseOf(q, Vec3f(0.1f + jitter(rng), jitter(rng), 1.2f));
        const PoseMatrix out = filter.Apply(pose);
        if (i < 29) {
            for (int k = 0; k < 16; ++k)
                ASSERT_NEAR(out[k], pose[k], 1e-6f) << "passes through while filling, frame " << i;
        } else if (i == 29) {
            // Frame 29, the thirtieth, sets the reference. The 1e-6 tolerance is a twentieth of
            // the jitter's deviation, so output that followed the input would fail.
            held = out;
        } else {
            for (int k = 0; k < 16; ++k)
                ASSERT_NEAR(out[k], held[k], 1e-6f) << "frame " << i << " entry " << k;
        }
    }
    // A reset restarts the pass-through.
    filter.Reset();
    const PoseMatrix pose = PoseOf(AboutAxis(0.9f, 0, 0, 1), {0.3f, 0, 1});
    const PoseMatrix out = filter.Apply(pose);
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(out[k], pose[k], 1e-6f);
}

TEST(TremorFilter, FollowsFullyAboveItsHighThresholds)
{
    // 1 cm and 4 degrees per frame: speed 0.29 x 55 / 30 > 0.05 and
    // spin 4 x 29 / 30 / 0.5454 > 5 degrees.
    TremorFilter filter;
    // Eighty frames cover both the filling phase and the filtering after it.
    for (int i = 0; i < 80; ++i) {
        const PoseMatrix pose = PoseOf(AboutAxis(4.0f * kDegree * i, 0, 1, 0), Vec3f(0.01f * i, 0, 1));
        const PoseMatrix out = filter.Apply(pose);
        EXPECT_NEAR(out[3], pose[3], 1e-5f) << "frame " << i;
        EXPECT_LT(TQuaternion::AngleBetween(TQuaternion::FromMatrix(out), TQuaternion::FromMatrix(pose)), 0.01f)
            << "frame " << i;
    }
}

TEST(TremorFilter, SlowDriftIsDampedButNotLost)
{
    // 0.5 mm per frame: speed 0.0145 x 55 / 30 = 0.027, inside the ramp.
    TremorFilter filter;
    float lastOut = 0.0f;
    float lastIn = 0.0f;
    for (int i = 0; i < 200; ++i) {
        lastIn = 0.0005f * i;
        lastOut = filter.Apply(PoseOf(TQuaternion(), Vec3f(lastIn, 0, 1)))[3];
    }
    // The last input is 0.0005 x 199 = 0.0995, so the output must lie between 0.0895 and 0.0995,
    // less than 20 frames of drift behind.
    EXPECT_LT(lastOut, lastIn);
    EXPECT_GT(lastOut, lastIn - 0.01f);
}
