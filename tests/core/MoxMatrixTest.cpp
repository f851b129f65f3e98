/*
 * Compares the mox matrix functions with Eigen's own results: inverses, products, point transforms
 * with a homogeneous divide, and vector length. Regular input is judged by a float tolerance
 * against Eigen; singular input is judged against Adjugate, which works in double from cofactors.
 * The failure paths are pinned by return value, by the values still written to the output, and by
 * the exact message text, so stdout or stderr is captured around those calls. Changing a message
 * or the stream it goes to therefore fails these tests.
 */
#include "core/MoxMatrix.h"

#include <random>

#include <Eigen/Dense>
#include <gtest/gtest.h>

namespace {

// Eigen's default storage is column-major, as the mox functions expect.
template <int N>
Eigen::Matrix<double, N, N> Adjugate(const Eigen::Matrix<double, N, N>& a)
{
    // adj(A)(r, c) = (-1)^(r + c) det(A without row c and column r).
    Eigen::Matrix<double, N, N> adj;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            Eigen::Matrix<double, N - 1, N - 1> minor;
            // The minor drops row c and column r, not row r and column c; this swap supplies the
            // transpose that turns the cofactor matrix into the adjugate.
            for (int i = 0, mi = 0; i < N; ++i) {
                if (i == c)
                    continue;
                for (int j = 0, mj = 0; j < N; ++j) {
                    if (j == r)
                        continue;
                    minor(mi, mj++) = a(i, j);
                }
                // mi advances only for a kept row, so the minor fills without gaps. For N = 3 and
                // c = 1, source rows 0 and 2 land in rows 0 and 1.
                ++mi;
            }
            adj(r, c) = ((r + c) % 2 ? -1.0 : 1.0) * minor.determinant();
        }
    return adj;
}

}  // namespace

TEST(MoxMatrix, InvertMat44AgreesWithEigen)
{
    // A fixed seed gives the same 400 matrices on every run with the same library, so a reported
    // case number can be reproduced.
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int i = 0; i < 400; ++i) {
        Eigen::Matrix4f a;
        for (int k = 0; k < 16; ++k)
            a(k) = u(engine);
        // Nearly singular matrices are skipped, because rounding in either inverse would then
        // outgrow the tolerance below.
        if (std::fabs(a.determinant()) < 1e-2f)
            continue;
        Eigen::Matrix4f out;
        ASSERT_TRUE(mox_invert_mat44(a.data(), out.data()));
        const Eigen::Matrix4f expected = a.inverse();
        // The tolerance grows with the size of the inverse: a norm of 9 allows an error of 0.01,
        // while a tiny inverse still gets 0.001.
        EXPECT_LT((out - expected).norm(), 1e-3f * (1.0f + expected.norm())) << "case " << i;
    }
}

TEST(MoxMatrix, InvertMat33AgreesWithEigenAndMayWorkInPlace)
{
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int i = 0; i < 400; ++i) {
        Eigen::Matrix3f a;
        for (int k = 0; k < 9; ++k)
            a(k) = u(engine);
        if (std::fabs(a.determinant()) < 1e-2f)
            continue;
        // The copy serves as both input and output, so an inverse that overwrote elements it still
        // has to read would show up here; a stays intact for Eigen.
        Eigen::Matrix3f inPlace = a;
        ASSERT_TRUE(mox_invert_mat33(inPlace.data(), inPlace.data()));
        const Eigen::Matrix3f expected = a.inverse();
        EXPECT_LT((inPlace - expected).norm(), 1e-3f * (1.0f + expected.norm())) << "case " << i;
    }
}

TEST(MoxMatrix, SingularInversesPrintTheirTextAndReturnTheAdjugate)
{
    // Rank-deficient matrices: the adjugate is non-zero and independent of
    // the division, so it is checked against a cofactor computation.
    Eigen::Matrix3f a3;
    a3 << 1, 2, 3,
          4, 5, 6,
          5, 7, 9;  // row 3 = row 1 + row 2
    Eigen::Matrix3f out3;
    // Both streams are captured since the 3x3 inverse reports on stdout and the 4x4 one on stderr;
    // each call must leave the other stream empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_invert_mat33(a3.data(), out3.data()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mox_invert_mat33: Non-singular matrix, no inverse! (just adjoint)\n");
    // As a worked element, adj(0,0) is 5*9 - 6*7 = 3. Nothing is divided by the determinant, which
    // is 0 here.
    EXPECT_LT((out3.cast<double>() - Adjugate<3>(a3.cast<double>())).norm(), 1e-4);
    EXPECT_GT(out3.norm(), 1.0f);

    Eigen::Matrix4f a4;
    // Rows 1, 2 and 4 are independent, so the rank is 3, the highest a singular 4x4 matrix can
    // have; at rank 2 or less the adjugate would be all zeros.
    a4 << 1, 2, 3, 4,
          0, 1, 0, 2,
          2, 4, 6, 8,  // twice row 1
          1, 0, 0, 1;
    Eigen::Matrix4f out4;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_invert_mat44(a4.data(), out4.data()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mox_invert_mat44: Non-singular matrix, no inverse! (just adjoint)\n");
    EXPECT_LT((out4.cast<double>() - Adjugate<4>(a4.cast<double>())).norm(), 1e-4);
}

TEST(MoxMatrix, HomogeneousProductsDivideOrWarnOnZero)
{
    Eigen::Matrix3f h;
    h << 2, 0.5f, 1,
         0.1f, 3, -2,
         0.01f, 0.02f, 1;
    // For this point w' = 0.04 - 0.03 + 1 = 1.01 and x' = 8 - 0.75 + 1 = 8.25, so the divided x is
    // about 8.168 and a missing divide is far outside the tolerance.
    const float p2[2] = {4.0f, -1.5f};
    float out2[2];
    testing::internal::CaptureStderr();
    EXPECT_TRUE(mox_mult_mat33vect2(h.data(), p2, out2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const Eigen::Vector2f expected2 = (h * Eigen::Vector3f(p2[0], p2[1], 1.0f)).hnormalized();
    EXPECT_NEAR(out2[0], expected2.x(), 1e-5f);
    EXPECT_NEAR(out2[1], expected2.y(), 1e-5f);

    Eigen::Matrix4f m;
    m << 1, 2, 0, 1,
         0, 1, 3, -1,
         2, 0, 1, 0.5f,
         0.1f, 0.2f, 0.3f, 2;
    const float p3[3] = {1.0f, -2.0f, 0.5f};
    float out3[3];
    EXPECT_TRUE(mox_mult_mat44vect3(m.data(), p3, out3));
    const Eigen::Vector3f expected3 = (m * Eigen::Vector4f(p3[0], p3[1], p3[2], 1.0f)).hnormalized();
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(out3[k], expected3[k], 1e-5f);

    // A point on the plane at infinity: w' = 0.
    Eigen::Matrix3f h0 = h;
    h0.row(2) << 1, 0, -4;  // w' = x - 4 = 0 at x = 4
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_mult_mat33vect2(h0.data(), p2, out2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Zero division in mox_mult_mat33vect2\n");
    // On w' = 0 the output still receives x' and y' undivided, here 8.25 and -6.1; out2 held the
    // divided values before, so leaving it untouched would fail.
    const Eigen::Vector3f undivided2 = h0 * Eigen::Vector3f(p2[0], p2[1], 1.0f);
    EXPECT_FLOAT_EQ(out2[0], undivided2.x());
    EXPECT_FLOAT_EQ(out2[1], undivided2.y());

    Eigen::Matrix4f m0 = m;
    m0.row(3) << 0, 0, 0, 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mox_mult_mat44vect3(m0.data(), p3, out3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Zero division in mox_mult_mat44vect3\n");
    const Eigen::Vector4f undivided3 = m0 * Eigen::Vector4f(p3[0], p3[1], p3[2], 1.0f);
    for (int k = 0; k < 3; ++k)
        EXPECT_FLOAT_EQ(out3[k], undivided3[k]);
}

TEST(MoxMatrix, ProductAndLengthAgreeWithEigen)
{
    Eigen::Matrix3f a, b;
    a << 1, 2, 3, -1, 0.5f, 2, 4, 0, -2;
    b << 0, 1, 2, 3, -4, 1, 0.25f, 2, 1;
    // a is kept unchanged so that a * b below is still the product of the original inputs.
    Eigen::Matrix3f out = a;
    mox_mult_mat33(out.data(), b.data(), out.data());  // output aliases an input
    EXPECT_LT((out - a * b).norm(), 1e-5f);

    const float v[3] = {3.0f, -4.0f, 12.0f};
    // 9 + 16 + 144 = 169, whose root is exactly 13.
    EXPECT_FLOAT_EQ(mox_vect3_length(v), 13.0f);
}
