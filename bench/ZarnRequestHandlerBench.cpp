// Cost of one frame's fan-out to the request handlers: the tracking thread calls
// OnTrackerData on every live handler, and each one builds the frame's JSON event text.

#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "rest/ZarnRequestHandler.h"
#include "rest/ZarnRequestHandlerFactory.h"
// The test double is compiled in here: benchmarks link only the library.
#include "tests/support/FakeTrackerInterface.cpp"

namespace {

constexpr double kFramePeriodSeconds = 1.0 / 120.0;

// A frame like the simulated rig's: `targets` targets of 5 matched points, plus 6 loose points.
Kestrix::TrackerData MakeFrame(int targets) {
    Kestrix::TrackerData frame;
    frame.timestamp = 1234.567891;
    frame.seqnumber = 17;
    for (int t = 0; t < targets; ++t) {
        Kestrix::TargetPose pose;
        pose.name = "Target" + std::to_string(t);
        pose.uuid = "0f8fad5b-d9cb-469f-a165-70867728950" + std::to_string(t % 10);
        pose.id = t + 1;
        pose.transformationMatrix = {0.36f, 0.48f, -0.8f, 0.1234f, -0.8f, 0.6f, 0.0f, -0.5678f,
                                     0.48f, 0.64f, 0.6f, 1.9012f, 0.0f, 0.0f, 0.0f, 1.0f};
        for (int p = 0; p < 5; ++p) {
            Kestrix::DataPoint point;
            point.id = p;
            point.position = {0.01f * p + 0.1234567f, -0.02f * p + 0.7654321f, 1.5f + 0.001f * t, 1.0f};
            pose.points[p] = point;
        }
        frame.targetPoses.push_back(pose);
    }
    for (int p = 0; p < 6; ++p) {
        Kestrix::DataPoint point;
        point.id = 100 + p;
        point.position = {0.3f * p - 0.4321f, 0.2f * p + 0.1111f, 2.0f - 0.01f * p, 1.0f};
        frame.points.push_back(point);
    }
    return frame;
}

// Wall time per iteration as a share of the 120 fps frame period (1.0 = the whole period).
void ReportFrameShare(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (state.iterations() > 0) {
        state.counters["share_of_120fps_frame"] =
            seconds / static_cast<double>(state.iterations()) / kFramePeriodSeconds;
    }
}

// 14 handlers (the stream limit of the default worker pool) receive one frame per iteration.
void BM_OnTrackerDataFanOut(benchmark::State& state) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    Kestrix::ZarnRequestHandlerFactory factory(fake, "VLXapi");
    factory.maxStreams = 14;
    std::vector<std::unique_ptr<Kestrix::ZarnRequestHandler>> handlers;
    for (int i = 0; i < 14; ++i) {
        handlers.push_back(std::make_unique<Kestrix::ZarnRequestHandler>(factory));
    }
    const Kestrix::TrackerData frame = MakeFrame(static_cast<int>(state.range(0)));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        fake->DeliverFrame(frame);
        benchmark::ClobberMemory();
    }
    ReportFrameShare(state, start);
    state.counters["handlers"] = static_cast<double>(fake->ListenerCount());
}
BENCHMARK(BM_OnTrackerDataFanOut)->Arg(0)->Arg(3)->Arg(10)->UseRealTime();

// One handler alone, for the per-handler cost.
void BM_OnTrackerDataOneHandler(benchmark::State& state) {
    auto fake = std::make_shared<FakeTrackerInterface>();
    Kestrix::ZarnRequestHandlerFactory factory(fake, "VLXapi");
    Kestrix::ZarnRequestHandler handler(factory);
    const Kestrix::TrackerData frame = MakeFrame(static_cast<int>(state.range(0)));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        handler.OnTrackerData(frame);
        benchmark::ClobberMemory();
    }
    ReportFrameShare(state, start);
}
BENCHMARK(BM_OnTrackerDataOneHandler)->Arg(0)->Arg(3)->UseRealTime();

} // namespace
