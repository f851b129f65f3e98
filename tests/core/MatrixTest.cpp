/*
 * Checks the in-place 4x4 inverse against Eigen on seeded random input, then its refusal of
 * singular input and its fit with Multiply and Identity. RandomPose builds rigid transforms for
 * the first and last tests. Since Inverse overwrites its argument, each test keeps a copy or a
 * known value to compare with.
 */
#include "core/Matrix.h"

#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

using RowMajor4f = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;

Matrix::Pose RandomPose(std::mt19937& engine)
{
    std::normal_distribution<float> n(0.0f, 1.0f);
    Eigen::Quaternionf q(n(engine), n(engine), n(engine), n(engine));
    q.normalize();
    RowMajor4f m = RowMajor4f::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3f(n(engine), n(engine), n(engine));
    Matrix::Pose pose;
    // The pose's 16 floats are written row by row; Eigen's default column-major order would store
    // the transpose.
    Eigen::Map<RowMajor4f>(pose.data()) = m;
    return pose;
}

}  // namespace

TEST(Matrix, InverseAgreesWithEigenForPosesAndGeneralMatrices)
{
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int i = 0; i < 400; ++i) {
        Matrix::Pose m = RandomPose(engine);
        if (i % 2 == 1)
            for (float& e : m)
                e = u(engine);  // general matrices, not only rigid poses
        const RowMajor4f original = Eigen::Map<RowMajor4f>(m.data());
        // Near-singular matrices magnify float rounding, so they are skipped. Rigid poses have
        // determinant 1 and are still compared.
        if (std::fabs(original.determinant()) < 1e-2f)
            continue;
        ASSERT_TRUE(Matrix::Inverse(m));
        const RowMajor4f expected = original.inverse();
        const RowMajor4f got = Eigen::Map<RowMajor4f>(m.data());
        // The tolerance grows with the inverse: a norm of 9 allows an error of 0.01.
        EXPECT_LT((got - expected).norm(), 1e-3f * (1.0f + expected.norm())) << "case " << i;
    }
}

TEST(Matrix, SingularMatrixPrintsOnceAndStaysUnchanged)
{
    // Third row twice the first: determinant exactly 0 in floats.
    Matrix::Pose m = {1, 2, 3, 4, 0, 1, 0, 2, 2, 4, 6, 8, 0, 0, 0, 1};
    const Matrix::Pose before = m;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Matrix::Inverse(m));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Singular matrix in Matrix::Inverse()\n");
    EXPECT_EQ(m, before);

    // A second failure must print again, so the message comes once per call, not once per process.
    Matrix::Pose zero{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Matrix::Inverse(zero));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Singular matrix in Matrix::Inverse()\n");
    EXPECT_EQ(zero, Matrix::Pose{});
}

TEST(Matrix, InverseOfAPoseComposesToIdentity)
{
    std::mt19937 engine(11);
    const Matrix::Pose pose = RandomPose(engine);
    Matrix::Pose inverse = pose;
    ASSERT_TRUE(Matrix::Inverse(inverse));
    const Matrix::Pose product = Matrix::Multiply(pose, inverse);
    const Matrix::Pose identity = Matrix::Identity();
    for (int k = 0; k < 16; ++k)
        EXPECT_NEAR(product[k], identity[k], 1e-5f) << "element " << k;
}
