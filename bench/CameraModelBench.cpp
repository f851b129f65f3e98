/*
 * Times the building of a camera model's undistortion map for two lens kinds, and the undistortion
 * of one frame's blobs with a finished map. BenchCamera supplies the model; the map has to be
 * built before blobs are undistorted, and the blob benchmark does so ahead of its clock.
 */
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "acquisition/CameraModel.h"

namespace {

constexpr double kFramePeriodSeconds = 1.0 / 120.0;

// 1280 x 1024 camera; range 0 = radial-tangential lens, 1 = fisheye lens.
CameraModel BenchCamera(bool fisheye)
{
    CameraModel m;
    m.width = 1280;
    m.height = 1024;
    m.pixelSize = 0.0048f;
    m.focalLength = fisheye ? 6.0f : 4.5f;
    m.principalX = 645.25f;
    m.principalY = 509.75f;
    const float radial[4] = {-0.3f, 0.08f, 0.0012f, -0.0007f};
    const float fish[4] = {-0.05f, 0.012f, -0.002f, 0.0004f};
    // The length is that of the destination, so both tables must hold at least as many
    // coefficients as distortion does.
    std::memcpy(m.distortion, fisheye ? fish : radial, sizeof m.distortion);
    m.fisheye = fisheye ? 1 : 0;
    // Comes after the last field is set; values derived earlier would not match the lens.
    m.UpdateDerived();
    return m;
}

void BM_BuildUndistortionMap(benchmark::State& state)
{
    CameraModel m = BenchCamera(state.range(0) != 0);
    for (auto _ : state) {
        m.BuildUndistortionMap();
        benchmark::DoNotOptimize(m.undistortionMap.data());
    }
    state.SetLabel(state.range(0) ? "fisheye 1280x1024" : "radial-tangential 1280x1024");
}
BENCHMARK(BM_BuildUndistortionMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Undistorting the blobs of one camera frame; "frame_share_pct" is the time per frame as a
// percentage of the 120 fps frame period.
void BM_UndistortBlobs(benchmark::State& state)
{
    CameraModel m = BenchCamera(false);
    m.BuildUndistortionMap();
    const int count = int(state.range(0));
    // A fixed seed gives the same blobs on each run, all within the picture from 0 to width - 1
    // and height - 1.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> x(0.0f, float(m.width - 1)), y(0.0f, float(m.height - 1));
    std::vector<float> blobs(size_t(count) * 2), out(size_t(count) * 2);
    for (int i = 0; i < count; ++i) {
        blobs[2 * i] = x(random);
        blobs[2 * i + 1] = y(random);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < count; ++i)
            m.UndistortBlob(blobs[2 * i], blobs[2 * i + 1], out[2 * i], out[2 * i + 1]);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the results in out as read, so the stores of a round cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * count);
    // Mean time of one round over the period: 83.3 µs for all blobs against 8333 µs gives 1
    // percent.
    state.counters["frame_share_pct"] = 100.0 * seconds / double(state.iterations()) / kFramePeriodSeconds;
}
BENCHMARK(BM_UndistortBlobs)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
