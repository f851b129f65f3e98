// Cost of one raw-image event per picture of a 1280 x 1024 camera (the simulated rig's): the
// whole event, and its parts (the rescale to 512 pixels width, the JPEG, the Base64 text),
// against FreeImage's box-filter rescale that the event used before; as a share of the 120 fps
// frame period per picture.

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <FreeImage.h>

#include "rest/ImageEventEncoder.h"
#include "service/TrackerRecords.h"

namespace {

constexpr double kFramePeriodSeconds = 1.0 / 120.0;
constexpr int kWidth = 1280;
constexpr int kHeight = 1024;

// A camera picture as the rig draws it: dark, with a dozen bright marker disks and some noise.
std::vector<std::uint8_t> Picture() {
    // The fixed seed gives every benchmark here the same picture, so the times of the parts can be
    // set against that of the whole event.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    std::mt19937 random(3);
    // Draws int and narrows afterwards, because the standard does not allow 8-bit types for this
    // distribution; 0 to 12 always fits.
    std::uniform_int_distribution<int> noise(0, 12);
    for (std::uint8_t& p : pixels) p = static_cast<std::uint8_t>(noise(random));
    // Centres stay at least 40 pixels from the edges and a disk reaches 9, so the writes below
    // need no clipping: the lowest column touched is 31.
    std::uniform_int_distribution<int> x(40, kWidth - 40), y(40, kHeight - 40);
    for (int m = 0; m < 12; ++m) {
        const int cx = x(random), cy = y(random);
        for (int dy = -9; dy <= 9; ++dy)
            for (int dx = -9; dx <= 9; ++dx)
                if (dx * dx + dy * dy <= 81) pixels[static_cast<std::size_t>(cy + dy) * kWidth + cx + dx] = 250;
    }
    return pixels;
}

// The caller takes start right before its loop, so setup is excluded. The counter is the mean time
// per round over the period: 1 ms per picture gives 0.12.
void ReportShare(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0) {
        state.counters["share_of_120fps_frame"] = seconds / static_cast<double>(state.iterations()) / kFramePeriodSeconds;
    }
}

void BM_ImageEventOnePicture(benchmark::State& state) {
    Kestrix::RawImageSet images;
    images.width = kWidth;
    images.height = kHeight;
    images.buffers.push_back(Picture());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(Kestrix::EncodeImageEvent(images));
    ReportShare(state, start);
}
BENCHMARK(BM_ImageEventOnePicture)->UseRealTime();

void BM_Rescale(benchmark::State& state) {
    const std::vector<std::uint8_t> picture = Picture();
    // Lives outside the loop, so its storage can serve again in later rounds.
    std::vector<std::uint8_t> scaled;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Kestrix::ScaleToEventWidth(picture.data(), kWidth, kHeight, scaled);
        benchmark::DoNotOptimize(scaled.data());
    }
    ReportShare(state, start);
}
BENCHMARK(BM_Rescale)->UseRealTime();

void BM_FreeImageBoxRescale(benchmark::State& state) {
    std::vector<std::uint8_t> picture = Picture();
    // The first FALSE tells FreeImage to wrap the pixels instead of copying them, so picture must
    // outlive source. The row pitch equals the width: 8-bit pixels without padding.
    FIBITMAP* source = FreeImage_ConvertFromRawBitsEx(FALSE, picture.data(), FIT_BITMAP, kWidth, kHeight, kWidth, 8, 0,
                                                      0, 0, FALSE);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        FIBITMAP* scaled = FreeImage_Rescale(source, Kestrix::kImageEventWidth, kHeight * Kestrix::kImageEventWidth / kWidth,
                                             FILTER_BOX);
        benchmark::DoNotOptimize(scaled);
        // Each result is a new bitmap that has to be released; its allocation and release are part
        // of the measured time.
        FreeImage_Unload(scaled);
    }
    ReportShare(state, start);
    FreeImage_Unload(source);
}
BENCHMARK(BM_FreeImageBoxRescale)->UseRealTime();

void BM_Jpeg(benchmark::State& state) {
    std::vector<std::uint8_t> scaled;
    // The temporary picture lives to the end of this statement, long enough for the call that
    // reads it.
    Kestrix::ScaleToEventWidth(Picture().data(), kWidth, kHeight, scaled);
    // Multiplies before dividing, since 512 / 1280 alone would be 0 in integers; 1024 · 512 / 1280
    // is 409.6 and becomes 409.
    const int height = kHeight * Kestrix::kImageEventWidth / kWidth;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(Kestrix::EncodeScaledJpeg(scaled.data(), Kestrix::kImageEventWidth, height));
    ReportShare(state, start);
}
BENCHMARK(BM_Jpeg)->UseRealTime();

void BM_Base64(benchmark::State& state) {
    std::vector<std::uint8_t> scaled;
    Kestrix::ScaleToEventWidth(Picture().data(), kWidth, kHeight, scaled);
    const std::string jpeg = Kestrix::EncodeScaledJpeg(scaled.data(), Kestrix::kImageEventWidth,
                                                       kHeight * Kestrix::kImageEventWidth / kWidth);
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Needed because AppendBase64 adds to the end: without it the text would grow with each
        // round.
        text.clear();
        Kestrix::AppendBase64(text, jpeg);
        benchmark::DoNotOptimize(text.data());
    }
    ReportShare(state, start);
    // The input size, to relate the time to; Base64 writes four characters for every three of
    // these bytes.
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_Base64)->UseRealTime();

} // namespace
