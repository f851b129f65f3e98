/*
 * Checks TQuaternion against Eigen's quaternions on random rotations and on chosen edge cases.
 * FromEigen and PoseOfEigen translate Eigen's values into the system's conventions, so a mistake
 * there would look like an error in the class. Conversions to and from matrices, products,
 * inverses and angles are covered first, then the scaled logarithm and its use with Exp to
 * extrapolate a step. Comparisons after a matrix conversion ignore the overall sign, which a
 * matrix cannot carry, while products are compared sign and all.
 */
#include "core/TQuaternion.h"

#include <cmath>
#include <random>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

// Both constructors take w first, so the components are passed by name rather than through Eigen's
// coefficient storage, which puts w last.
TQuaternion FromEigen(const Eigen::Quaternionf& q)
{
    return TQuaternion(q.w(), q.x(), q.y(), q.z());
}

// The system's pose matrix of a rotation is Eigen's rotation matrix
// transposed, stored row by row.
std::array<float, 16> PoseOfEigen(const Eigen::Matrix3f& r)
{
    // Value-initialised to zeros, so besides the rotation only the corner element has to be set.
    std::array<float, 16> pose{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            pose[row * 4 + col] = r(col, row);
    pose[15] = 1.0f;
    return pose;
}

// Same rotation: q and -q are equal.
void ExpectSameRotation(const TQuaternion& a, const Eigen::Quaternionf& b, float tolerance)
{
    // A negative dot product means the two lie in opposite hemispheres, so b is flipped before the
    // components are compared.
    const float sign = (a.w * b.w() + a.x * b.x() + a.y * b.y() + a.z * b.z()) < 0.0f ? -1.0f : 1.0f;
    EXPECT_NEAR(a.w, sign * b.w(), tolerance);
    EXPECT_NEAR(a.x, sign * b.x(), tolerance);
    EXPECT_NEAR(a.y, sign * b.y(), tolerance);
    EXPECT_NEAR(a.z, sign * b.z(), tolerance);
}

// Draws rotations from one engine that advances with each call, so successive results differ while
// a run stays repeatable. Normalising four independent normal values spreads the rotations evenly
// and yields both signs of w.
struct RandomRotations {
    std::mt19937 engine{20261220};
    Eigen::Quaternionf Next()
    {
        std::normal_distribution<float> n(0.0f, 1.0f);
        Eigen::Quaternionf q(n(engine), n(engine), n(engine), n(engine));
        q.normalize();
        return q;
    }
};

constexpr float kPi = 3.14159265358979f;

}  // namespace

TEST(TQuaternion, ProductMatchesEigenHamiltonProduct)
{
    RandomRotations random;
    for (int i = 0; i < 200; ++i) {
        const Eigen::Quaternionf a = random.Next();
        const Eigen::Quaternionf b = random.Next();
        const TQuaternion product = FromEigen(a) * FromEigen(b);
        const Eigen::Quaternionf expected = a * b;
        // No sign correction here: the product of two given quaternions has one definite sign, and
        // flipping it would be an error.
        EXPECT_NEAR(product.w, expected.w(), 1e-6f);
        EXPECT_NEAR(product.x, expected.x(), 1e-6f);
        EXPECT_NEAR(product.y, expected.y(), 1e-6f);
        EXPECT_NEAR(product.z, expected.z(), 1e-6f);
    }
}

TEST(TQuaternion, ToMatrixIsTheTransposedEigenRotation)
{
    RandomRotations random;
    for (int i = 0; i < 200; ++i) {
        const Eigen::Quaternionf q = random.Next();
        const std::array<float, 16> expected = PoseOfEigen(q.toRotationMatrix());
        const std::array<float, 16> pose = FromEigen(q).ToMatrix();
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(pose[k], expected[k], 1e-5f) << "element " << k;
    }
}

TEST(TQuaternion, FromMatrixRecoversRandomRotations)
{
    RandomRotations random;
    for (int i = 0; i < 1000; ++i) {
        const Eigen::Quaternionf q = random.Next();
        const TQuaternion recovered = TQuaternion::FromMatrix(PoseOfEigen(q.toRotationMatrix()));
        ExpectSameRotation(recovered, q, 2e-5f);
        // The sign-tolerant comparison is followed by a norm check, since callers may use the
        // result as a unit quaternion.
        EXPECT_NEAR(recovered.SquaredNorm(), 1.0f, 1e-5f);
    }
}

// Rotations whose trace is at most 1e-8 take the diagonal branch; each case
// makes a different diagonal element the largest, including ties.
TEST(TQuaternion, FromMatrixHandlesHalfTurnsAndNegativeTraces)
{
    struct Case {
        const char* name;
        Eigen::Vector3f axis;
        float angle;
    };
    // A rotation by angle t has trace 1 + 2 cos t: -1 for a half turn, 0 at 120 degrees and about
    // -0.73 at 150. For the tie about x+y the diagonal is 0, 0, -1, and for x+y+z it is -1/3 three
    // times.
    const Case cases[] = {
        {"half turn about x", {1, 0, 0}, kPi},
        {"half turn about y", {0, 1, 0}, kPi},
        {"half turn about z", {0, 0, 1}, kPi},
        {"half turn about x+y (m00 ties m11)", {1, 1, 0}, kPi},
        {"half turn about x+y+z (three-way tie)", {1, 1, 1}, kPi},
        {"170 deg about a skew axis", {0.2f, -0.9f, 0.4f}, 170.0f * kPi / 180.0f},
        {"120 deg about z, trace 0", {0, 0, 1}, 2.0f * kPi / 3.0f},
        {"150 deg about z", {0, 0, 1}, 150.0f * kPi / 180.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::Quaternionf q(Eigen::AngleAxisf(c.angle, c.axis.normalized()));
        const std::array<float, 16> pose = PoseOfEigen(q.toRotationMatrix());
        const TQuaternion recovered = TQuaternion::FromMatrix(pose);
        ExpectSameRotation(recovered, q, 1e-5f);
        // Converting back compares the rotation itself, so the sign chosen by FromMatrix does not
        // matter.
        const std::array<float, 16> again = recovered.ToMatrix();
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(again[k], pose[k], 1e-5f) << "element " << k;
    }
}

TEST(TQuaternion, FromMatrixOfKnownRotations)
{
    std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const TQuaternion q = TQuaternion::FromMatrix(identity);
    EXPECT_FLOAT_EQ(q.w, 1.0f);
    EXPECT_FLOAT_EQ(q.x, 0.0f);
    EXPECT_FLOAT_EQ(q.y, 0.0f);
    EXPECT_FLOAT_EQ(q.z, 0.0f);

    std::array<float, 16> halfTurnX{1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    const TQuaternion h = TQuaternion::FromMatrix(halfTurnX);
    // For a half turn w is 0, so x = 1 and x = -1 are equally right and the absolute value is
    // compared.
    EXPECT_FLOAT_EQ(std::fabs(h.x), 1.0f);
    EXPECT_FLOAT_EQ(h.w, 0.0f);
    EXPECT_FLOAT_EQ(h.y, 0.0f);
    EXPECT_FLOAT_EQ(h.z, 0.0f);
}

TEST(TQuaternion, AngleBetweenMatchesEigenAngularDistance)
{
    RandomRotations random;
    for (int i = 0; i < 1000; ++i) {
        const Eigen::Quaternionf a = random.Next();
        const Eigen::Quaternionf b = random.Next();
        // Eigen returns radians and treats q and -q as the same rotation, so the expected value
        // stays within 0 to 180 degrees.
        const float expected = a.angularDistance(b) * 180.0f / kPi;
        EXPECT_NEAR(TQuaternion::AngleBetween(FromEigen(a), FromEigen(b)), expected, 0.05f);
    }
}

TEST(TQuaternion, AngleBetweenKnownCases)
{
    const Eigen::Quaternionf quarter(Eigen::AngleAxisf(kPi / 2, Eigen::Vector3f(0.3f, 0.4f, 0.5f).normalized()));
    const TQuaternion q = FromEigen(quarter);
    EXPECT_NEAR(TQuaternion::AngleBetween(q, TQuaternion::Identity()), 90.0f, 1e-3f);
    // The tolerance is wide because an arccosine is very steep near 1: a w just one float step
    // below 1, about 6e-8, already stands for an angle of 0.04 degrees.
    EXPECT_NEAR(TQuaternion::AngleBetween(q, -q), 0.0f, 0.05f);
    // Rounding can put r_w a hair above 1; the angle must stay a number.
    EXPECT_FALSE(std::isnan(TQuaternion::AngleBetween(q, q)));
    EXPECT_NEAR(TQuaternion::AngleBetween(q, q), 0.0f, 0.05f);
}

TEST(TQuaternion, NormalizeOfZeroPrintsOnceAndKeepsTheValue)
{
    TQuaternion q(0.0f, 0.0f, 0.0f, 0.0f);
    testing::internal::CaptureStderr();
    // A zero quaternion has no direction to scale, so the call reports failure and must leave the
    // components as they were, not fill them with NaN.
    EXPECT_FALSE(q.Normalize());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zero length quaternion in TQuaternion::Normalize()\n");
    EXPECT_EQ(q.w, 0.0f);
    EXPECT_EQ(q.x, 0.0f);

    // The length is the root of 8, so each non-zero component becomes 2 / 2.828 = 0.7071.
    TQuaternion p(2.0f, 0.0f, 0.0f, 2.0f);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(p.Normalize());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NEAR(p.w, std::sqrt(0.5f), 1e-7f);
    EXPECT_NEAR(p.z, std::sqrt(0.5f), 1e-7f);
}

TEST(TQuaternion, InverseMatchesEigenAndFallsBackToIdentity)
{
    // Deliberately not of unit length: the squared norm is 6.5625, so w becomes 1.5 / 6.5625 =
    // 0.2286. Returning the bare conjugate would fail.
    const Eigen::Quaternionf a(1.5f, -0.5f, 2.0f, 0.25f);
    const TQuaternion inverse = FromEigen(a).Inverse();
    const Eigen::Quaternionf expected = a.inverse();
    EXPECT_NEAR(inverse.w, expected.w(), 1e-6f);
    EXPECT_NEAR(inverse.x, expected.x(), 1e-6f);
    EXPECT_NEAR(inverse.y, expected.y(), 1e-6f);
    EXPECT_NEAR(inverse.z, expected.z(), 1e-6f);

    // The squared norm is about 1e-10; instead of the huge exact inverse, w = 100000, the result
    // must be the identity.
    const TQuaternion tiny = TQuaternion(1e-5f, 0.0f, 0.0f, 0.0f).Inverse();
    EXPECT_EQ(tiny.w, 1.0f);
    EXPECT_EQ(tiny.x, 0.0f);
}

// The scaled logarithm is the vector part times sin θ / θ (θ = half the rotation angle), the
// scaling prediction and the tremor filter use; for one frame's rotation it is close to the true
// logarithm.
TEST(TQuaternion, ScaledLogScalesTheVectorPartBySinOverTheta)
{
    RandomRotations random;
    for (int i = 0; i < 500; ++i) {
        const Eigen::Quaternionf q = random.Next();  // both signs of w
        // The clamp keeps acos defined when rounding pushes w slightly past 1 or -1. A negative w
        // gives an angle above pi / 2, so the test covers the range up to pi without switching to
        // the shorter rotation.
        const double theta = std::acos(std::clamp(static_cast<double>(q.w()), -1.0, 1.0));
        const Eigen::Vector3d expected = q.vec().cast<double>() * (std::sin(theta) / theta);
        const std::array<float, 3> v = FromEigen(q).ScaledLog();
        EXPECT_NEAR(v[0], expected.x(), 2e-5);
        EXPECT_NEAR(v[1], expected.y(), 2e-5);
        EXPECT_NEAR(v[2], expected.z(), 2e-5);
    }
    // At the identity sin and angle are both 0, so the ratio cannot be computed directly; the
    // logarithm must still be exactly zero, and Exp of zero exactly the identity.
    const std::array<float, 3> zero = TQuaternion::Identity().ScaledLog();
    EXPECT_EQ(zero[0], 0.0f);
    const TQuaternion identity = TQuaternion::Exp({0.0f, 0.0f, 0.0f});
    EXPECT_EQ(identity.w, 1.0f);
}

// For the small rotations between frames, extrapolating the step once more lands on q2 followed
// by the same relative rotation, within the (sin θ / θ)² of the scaling.
TEST(TQuaternion, ScaledLogTimesFactorExtrapolatesSmallSteps)
{
    RandomRotations random;
    for (int i = 0; i < 300; ++i) {
        const Eigen::Quaternionf q1 = random.Next();
        // Steps range from 0.001 to about 0.101 rad. At the largest, the half-angle is 0.05 and
        // doubling the scaled logarithm falls short by about 0.00009, within the 0.0002 allowed.
        Eigen::Quaternionf step(Eigen::AngleAxisf(0.001f + 0.1f * i / 300.0f, random.Next().vec().normalized()));
        const Eigen::Quaternionf q2 = q1 * step;

        // For unit quaternions the conjugate is the inverse, so d equals step. The step was
        // applied on the right of q1, so the prediction must multiply on the right as well.
        const TQuaternion d = FromEigen(q1).Conjugate() * FromEigen(q2);
        std::array<float, 3> v = d.ScaledLog();
        for (float& c : v)
            c *= 2.0f;
        const TQuaternion predicted = FromEigen(q1) * TQuaternion::Exp(v);
        ExpectSameRotation(predicted, q2 * step, 2e-4f);
    }
}
