// Pose inverse and quaternion conversions against Eigen on the same inputs.
#include <chrono>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "core/Matrix.h"
#include "core/MoxMatrix.h"
#include "core/TQuaternion.h"

namespace {

std::vector<Matrix::Pose> RandomPoses(std::size_t count)
{
    std::mt19937 engine(1);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<Matrix::Pose> poses(count);
    for (Matrix::Pose& pose : poses) {
        // Four normally distributed components, normalised, give rotations spread evenly over all
        // orientations.
        Eigen::Quaternionf q(n(engine), n(engine), n(engine), n(engine));
        q.normalize();
        // A view, not a copy: writes go straight into the 16 floats of pose, row by row.
        // setIdentity supplies the bottom row 0 0 0 1 that the two block writes leave alone.
        Eigen::Map<Eigen::Matrix<float, 4, 4, Eigen::RowMajor>> m(pose.data());
        m.setIdentity();
        // The transpose of a rotation is again a rotation, so the pose stays rigid.
        m.topLeftCorner<3, 3>() = q.toRotationMatrix().transpose();
        m.topRightCorner<3, 1>() = Eigen::Vector3f(n(engine), n(engine), n(engine));
    }
    return poses;
}

const std::vector<Matrix::Pose>& Poses()
{
    // Built on first use and shared by all benchmarks here. The count must stay a power of two,
    // because BM_PoseChangeAngle wraps its index with a mask.
    static const std::vector<Matrix::Pose> poses = RandomPoses(1024);
    return poses;
}

// Times `ours` and `theirs` over all poses per iteration and reports the
// share of Eigen's time ours takes ("x_eigen", 1.0 = as fast).
template <typename Ours, typename Theirs>
void Compare(benchmark::State& state, Ours ours, Theirs theirs)
{
    using Clock = std::chrono::steady_clock;
    // Both passes run within each iteration, so slow changes in machine speed hit both sums alike
    // and largely cancel in the ratio. The benchmark's own time covers the two together; only
    // x_eigen compares them.
    Clock::duration oursTime{}, theirsTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < Poses().size(); ++i)
            ours(i);
        // One reading ends the first pass and starts the second, so no time falls between them.
        const auto t1 = Clock::now();
        for (std::size_t i = 0; i < Poses().size(); ++i)
            theirs(i);
        const auto t2 = Clock::now();
        oursTime += t1 - t0;
        theirsTime += t2 - t1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Poses().size()));
    state.counters["x_eigen"] = std::chrono::duration<double>(oursTime).count() /
                                std::chrono::duration<double>(theirsTime).count();
}

using RowMajor = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;

void BM_MatrixInverse(benchmark::State& state)
{
    Compare(
        state,
        [](std::size_t i) {
            // Inverse works in place and the poses are shared, so it gets a copy; the copying
            // counts as our time.
            Matrix::Pose m = Poses()[i];
            Matrix::Inverse(m);
            benchmark::DoNotOptimize(m);
        },
        [](std::size_t i) {
            Eigen::Matrix4f inverse = Eigen::Map<const RowMajor>(Poses()[i].data()).inverse();
            benchmark::DoNotOptimize(inverse);
        });
}
BENCHMARK(BM_MatrixInverse);

void BM_MoxInvertMat44(benchmark::State& state)
{
    Compare(
        state,
        [](std::size_t i) {
            float out[16];
            mox_invert_mat44(Poses()[i].data(), out);
            benchmark::DoNotOptimize(out);
        },
        [](std::size_t i) {
            // Mapped column-major here, so Eigen sees the transposed pose. The inverse of a
            // transpose is the transposed inverse, so the work is the same and only the layout
            // differs.
            Eigen::Matrix4f inverse = Eigen::Map<const Eigen::Matrix4f>(Poses()[i].data()).inverse();
            benchmark::DoNotOptimize(inverse);
        });
}
BENCHMARK(BM_MoxInvertMat44);

// The pose-change angle of recognition: two FromMatrix and one AngleBetween.
void BM_PoseChangeAngle(benchmark::State& state)
{
    // 1024 - 1 = 1023 has all its low bits set, so (i + 1) & mask pairs the last pose, 1023, with
    // pose 0 and stays in range.
    const std::size_t mask = Poses().size() - 1;
    Compare(
        state,
        [mask](std::size_t i) {
            const TQuaternion a = TQuaternion::FromMatrix(Poses()[i]);
            const TQuaternion b = TQuaternion::FromMatrix(Poses()[(i + 1) & mask]);
            benchmark::DoNotOptimize(TQuaternion::AngleBetween(a, b));
        },
        [mask](std::size_t i) {
            // eval() turns the block of the map into a plain 3×3 matrix, from which the quaternion
            // is built.
            const Eigen::Quaternionf a(Eigen::Map<const RowMajor>(Poses()[i].data()).topLeftCorner<3, 3>().eval());
            const Eigen::Quaternionf b(
                Eigen::Map<const RowMajor>(Poses()[(i + 1) & mask].data()).topLeftCorner<3, 3>().eval());
            benchmark::DoNotOptimize(a.angularDistance(b));
        });
}
BENCHMARK(BM_PoseChangeAngle);

}  // namespace
