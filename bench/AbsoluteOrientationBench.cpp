/*
 * Times the rigid fit of matched 3D point sets, with Eigen's umeyama as the yardstick, and the
 * verification of a small model among many measured points. MakeInputs turns a random model into a
 * noisy, rotated and shifted copy and stores both as point vectors and as 3×N matrices, so the two
 * solvers work on the same numbers. Two benchmarks time one solver each, a third alternates them
 * and reports the ratio, and the last runs PoseEstimator. Inputs are built before the timed loops.
 */
#include <chrono>
#include <random>
#include <vector>

// GCC 12 reports a false out-of-bounds read inside Eigen's vectorised
// umeyama for float input.
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "core/AbsoluteOrientation.h"
#include "core/PoseEstimator.h"

namespace {

struct Inputs {
    std::vector<Vec3f> model;
    std::vector<Vec3f> measured;
    Eigen::Matrix3Xf src;
    Eigen::Matrix3Xf dst;
};

// Index i means the same point in all four containers; the correspondences {i, i} used below rely
// on that. The seed is fixed, so a given count yields the same points on each run of one build.
Inputs MakeInputs(int count)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> box(-0.15f, 0.15f);
    std::normal_distribution<float> noise(0.0f, 0.0003f);
    // AngleAxis expects a unit axis; without normalized() the matrix would not be a pure rotation
    // and no rigid fit could match the data.
    const Eigen::Matrix3f r = Eigen::AngleAxisf(0.9f, Vec3f(1, 2, -1).normalized()).toRotationMatrix();
    const Vec3f t(0.2f, -0.4f, 1.8f);
    Inputs in;
    in.src.resize(3, count);
    in.dst.resize(3, count);
    for (int i = 0; i < count; ++i) {
        const Vec3f p(box(rng), box(rng), box(rng));
        const Vec3f q = r * p + t + Vec3f(noise(rng), noise(rng), noise(rng));
        in.model.push_back(p);
        in.measured.push_back(q);
        in.src.col(i) = p;
        in.dst.col(i) = q;
    }
    return in;
}

// Our Horn solver; the counter "vsUmeyama" is its time over Eigen::umeyama's
// on the same inputs (below 1: ours is faster).
void BM_AbsoluteOrientation(benchmark::State& state)
{
    const Inputs in = MakeInputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        PoseMatrix pose = AbsoluteOrientation(in.model, in.measured);
        benchmark::DoNotOptimize(pose);
    }
}

void BM_EigenUmeyama(benchmark::State& state)
{
    const Inputs in = MakeInputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The last argument turns scale estimation off, so umeyama solves for rotation and
        // translation only.
        Eigen::Matrix4f pose = Eigen::umeyama(in.src, in.dst, false);
        benchmark::DoNotOptimize(pose);
    }
}

// Both solvers timed in one loop, so the ratio is read off one line.
void BM_AbsoluteOrientationOverUmeyama(benchmark::State& state)
{
    const Inputs in = MakeInputs(static_cast<int>(state.range(0)));
    // One pair of clock reads spans 200 solves, which keeps the cost of reading the clock out of
    // the ratio.
    constexpr int kRounds = 200;
    double ours = 0.0;
    double eigen = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            PoseMatrix pose = AbsoluteOrientation(in.model, in.measured);
            benchmark::DoNotOptimize(pose);
        }
        auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            Eigen::Matrix4f pose = Eigen::umeyama(in.src, in.dst, false);
            benchmark::DoNotOptimize(pose);
        }
        auto end = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(middle - start).count();
        eigen += std::chrono::duration<double>(end - middle).count();
    }
    // A ratio of the summed times, so long rounds weigh more than short ones; 0 stands for no
    // measured Eigen time.
    state.counters["oursOverUmeyama"] = eigen > 0.0 ? ours / eigen : 0.0;
}

// Verification of a 6-point model against 60 measured points (the model's
// six among 54 others), from a 4-correspondence match.
void BM_FitAndVerify6Of60(benchmark::State& state)
{
    const Inputs in = MakeInputs(60);
    std::vector<Vec3f> model(in.model.begin(), in.model.begin() + 6);
    PoseEstimator estimator;
    TargetMatch match;
    for (auto _ : state) {
        // Set anew in each round, because match is also where FitAndVerify leaves its result;
        // every round then starts from the same four true pairs.
        match.correspondences = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
        const bool ok = estimator.FitAndVerify(match, model, in.measured, nullptr);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(match.mismatch);
    }
}

}  // namespace

BENCHMARK(BM_AbsoluteOrientation)->Arg(3)->Arg(6)->Arg(20);
BENCHMARK(BM_EigenUmeyama)->Arg(3)->Arg(6)->Arg(20);
BENCHMARK(BM_AbsoluteOrientationOverUmeyama)->Arg(3)->Arg(6)->Arg(20);
BENCHMARK(BM_FitAndVerify6Of60);
