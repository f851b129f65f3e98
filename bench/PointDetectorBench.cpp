// The point detector's cost per frame (Process: grab, undistort, rectify, match every pair,
// triangulate, merge, link) for four cameras, as a share of a 120 fps frame period, against
// the marker count. The rig's frame sets are recorded first and replayed through the plug-in
// contract, so the figure is the detector's own; "usPerMarker" stays flat where the cost
// grows linearly with the markers.
// - Process: configured as the tracker process configures tracking
//   (TrackerProcess::TrackingDetectorSetup: a row band of 0.0085 of the image height, auction
//   linking, no cluster filter), with room for every blob;
// - ProcessPaced: the same with 6 ms between steps, as frames arrive at 120 fps: the worker
//   threads have gone to sleep, and the step includes waking them and its cold caches (the
//   tracking server's case; under a hypervisor a wake-up takes tens of microseconds, the last
//   of several threads hundreds);
// - ProcessNarrowBand: the same with the detector's default row band of 4 pixels.
// hostStealPercent is the processor time the hypervisor took meanwhile (bench/HostSteal.h):
// figures taken above a few percent are the host's.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "acquisition/PointDetector.h"
#include "bench/HostSteal.h"
#include "bench/RigRecording.h"
#include "core/TrackerProcess.h"

namespace {

constexpr double kPeriodUs = 1e6 / 120.0;
// Between paced steps: what is left of a 120 fps period after a step.
constexpr int kPacedGapUs = 6000;

void Run(benchmark::State& state, bool narrowBand, bool paced = false)
{
    const int markers = static_cast<int>(state.range(0));
    const rigbench::RigRecording recording(rigbench::SceneXml(markers, (markers + 5) / 6), 240);
    if (!recording.Ok()) {
        state.SkipWithError("the simulated rig did not run");
        return;
    }
    const auto plugin = recording.Replay();
    PointDetector detector(recording.Folder(), plugin.get());
    if (!detector.Init("otracker", false)) {
        state.SkipWithError("the replayed rig is not ready");
        return;
    }
    detector.ClearPoints();
    TrackerProcess::DetectorSetup setup = TrackerProcess::TrackingDetectorSetup(plugin->GetImageHeight());
    setup.maximumBlobs = 1000;
    if (narrowBand) {
        setup.stereo.epipolarError = 4.0;
    }
    TrackerProcess::ApplyDetectorSetup(detector, setup);
    for (int warm = 0; warm < 5; ++warm) {
        detector.Process({});
    }

    double grab = 0.0;
    double stereo = 0.0;
    double link = 0.0;
    double points = 0.0;
    double total = 0.0;
    const bench::HostSteal steal;
    for (auto _ : state) {
        if (paced) {
            // As frames come from cameras: the step's threads have gone to sleep meanwhile.
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::microseconds(kPacedGapUs));
            state.ResumeTiming();
        }
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(detector.Process({}));
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        grab += detector.GrabTime();
        stereo += detector.StereoTime();
        link += detector.LinkTime();
        points += static_cast<double>(detector.Points().size());
    }
    const double n = static_cast<double>(state.iterations());
    // Percent of a 120 fps frame period per frame, in total and by step (merging is the rest).
    state.counters["percentOf120fpsPeriod"] = total / n / kPeriodUs * 100.0;
    state.counters["grabPercent"] = grab / n / kPeriodUs * 100.0;
    state.counters["stereoPercent"] = stereo / n / kPeriodUs * 100.0;
    state.counters["mergePercent"] = (total - grab - stereo - link) / n / kPeriodUs * 100.0;
    state.counters["linkPercent"] = link / n / kPeriodUs * 100.0;
    state.counters["usPerMarker"] = total / n / markers;
    state.counters["blobsPerCamera"] = recording.BlobsPerCamera();
    state.counters["points"] = points / n;
    state.counters["hostStealPercent"] = steal.PercentSince();
    detector.Shutdown();
}

void Process(benchmark::State& state)
{
    Run(state, false);
}

void ProcessNarrowBand(benchmark::State& state)
{
    Run(state, true);
}

void ProcessPaced(benchmark::State& state)
{
    Run(state, false, true);
}

}  // namespace

BENCHMARK(Process)->Arg(30)->Arg(60)->Arg(120)->Arg(240)->Arg(480)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessPaced)->Arg(60)->Arg(240)->Arg(480)->Unit(benchmark::kMicrosecond);
BENCHMARK(ProcessNarrowBand)->Arg(60)->Arg(240)->Arg(480)->Unit(benchmark::kMicrosecond);
