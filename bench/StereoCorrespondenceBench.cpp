// Pair matching alone (StereoCorrespondence::Compute) on the rectified blobs the detector made
// for each pair of recorded rig frames, four cameras, as configured for tracking (row band
// 0.0085 of the image height). "Serial" matches the six pairs of a frame one after another on
// one thread: "slowestPairShare" is the slowest pair's share of the frame's pair time, the
// bound of running one pair per thread. "matches" must not change from build to build.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "acquisition/KnnIndex.h"
#include "acquisition/PointDetector.h"
#include "acquisition/StereoCorrespondence.h"
#include "bench/RigRecording.h"
#include "core/WorkerPool.h"

namespace {

constexpr double kPeriodUs = 1e6 / 120.0;
constexpr float kBand = static_cast<float>(0.0085 * 1024);

struct PairFrame {
    const PointDetector::StereoPair* pair;
    std::vector<PointDetector::Position2> a;
    std::vector<PointDetector::Position2> b;
};

// The rectified blobs of every pair of `frames` frames, taken from a detector that
// processed them (it and its cameras stay alive for the pairs' geometry).
struct Recorded {
    std::unique_ptr<rigbench::RigRecording> recording;
    std::unique_ptr<rigbench::ReplayPlugin> plugin;
    std::unique_ptr<PointDetector> detector;
    std::vector<std::vector<PairFrame>> frames;
    StereoParameters parameters{kBand, 1.6e-5, 0.01, 12.5};

    bool Record(int markers, int count)
    {
        recording = std::make_unique<rigbench::RigRecording>(rigbench::SceneXml(markers, (markers + 5) / 6), count);
        if (!recording->Ok()) {
            return false;
        }
        plugin = recording->Replay();
        detector = std::make_unique<PointDetector>(recording->Folder(), plugin.get());
        if (!detector->Init("otracker", false)) {
            return false;
        }
        detector->ClearPoints();
        detector->SetStereoParameters(parameters);
        detector->SetFrameLinkParameters(FrameLinkParameters{1, 0.004, 0.1});
        detector->clusterFilter = false;
        detector->SetMaximumBlobs(1000);
        for (int f = 0; f < count; ++f) {
            detector->Process({});
            frames.emplace_back();
            for (const auto& pair : detector->Pairs()) {
                if (!pair->rectifiedA.empty() && !pair->rectifiedB.empty()) {
                    frames.back().push_back({pair.get(), pair->rectifiedA, pair->rectifiedB});
                }
            }
        }
        return true;
    }
};

void Serial(benchmark::State& state)
{
    Recorded recorded;
    if (!recorded.Record(static_cast<int>(state.range(0)), 60)) {
        state.SkipWithError("the simulated rig did not run");
        return;
    }
    const std::vector<PointDetector::ExpectedPoint> none;
    auto match = [&](const PairFrame& p) {
        StereoCorrespondence matcher(*p.pair, p.a, p.b, none, kBand);
        matcher.SetParameters(recorded.parameters);
        matcher.Compute();
        double found = 0.0;
        for (int j : matcher.Match()) {
            found += j >= 0 ? 1.0 : 0.0;
        }
        return found;
    };
    // Over the recorded frames once, so the figure does not depend on the iterations.
    double matches = 0.0;
    for (const auto& frame : recorded.frames) {
        for (const PairFrame& p : frame) {
            matches += match(p);
        }
    }
    std::size_t f = 0;
    double total = 0.0;
    double slowest = 0.0;
    for (auto _ : state) {
        double frameSlowest = 0.0;
        for (const PairFrame& p : recorded.frames[f]) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(match(p));
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            total += us;
            frameSlowest = std::max(frameSlowest, us);
        }
        slowest += frameSlowest;
        f = (f + 1) % recorded.frames.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["percentOf120fpsPeriod"] = total / n / kPeriodUs * 100.0;
    state.counters["slowestPairShare"] = total > 0.0 ? slowest / total : 0.0;
    state.counters["matchesPerFrame"] = matches / static_cast<double>(recorded.frames.size());
    recorded.detector->Shutdown();
}

// The six nearest of every blob of both sides of every pair of a frame, one query per blob
// (range(1) 0) or one per cell (1), as pair matching asks for them.
void Neighbours(benchmark::State& state)
{
    Recorded recorded;
    if (!recorded.Record(static_cast<int>(state.range(0)), 60)) {
        state.SkipWithError("the simulated rig did not run");
        return;
    }
    const bool perCell = state.range(1) == 1;
    const bool buildOnly = state.range(1) == 2;
    std::size_t f = 0;
    std::vector<int> out;
    std::vector<int> members;
    std::vector<int> lists;
    std::vector<int> counts;
    double queries = 0.0;
    for (auto _ : state) {
        for (const PairFrame& p : recorded.frames[f]) {
            for (const auto* side : {&p.a, &p.b}) {
                const KnnIndex index(*side);
                std::vector<char> done(side->size(), 0);
                for (int b = 0; b < static_cast<int>(side->size()) && !buildOnly; ++b) {
                    if (!perCell) {
                        index.Nearest(b, 6, out);
                        benchmark::DoNotOptimize(out.data());
                    } else if (!done[b]) {
                        index.NearestInCell(b, 6, members, lists, counts);
                        for (int m : members) {
                            done[m] = 1;
                        }
                        benchmark::DoNotOptimize(lists.data());
                    }
                }
                queries += static_cast<double>(side->size());
            }
        }
        f = (f + 1) % recorded.frames.size();
    }
    state.counters["nsPerBlob"] = benchmark::Counter(queries, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    recorded.detector->Shutdown();
}

// The pairs of a frame on a pool of five workers and the caller, one pair per task, held
// hot as the detector holds it: what the slowest pair and the pool leave of Serial's sum.
void Pooled(benchmark::State& state)
{
    Recorded recorded;
    if (!recorded.Record(static_cast<int>(state.range(0)), 60)) {
        state.SkipWithError("the simulated rig did not run");
        return;
    }
    const std::vector<PointDetector::ExpectedPoint> none;
    Mox::WorkerPool pool(5);
    std::size_t f = 0;
    double matches = 0.0;
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Mox::WorkerPool::Hot hot(pool);
        const auto& frame = recorded.frames[f];
        std::vector<std::unique_ptr<StereoCorrespondence>> matchers(frame.size());
        std::vector<int> found(frame.size(), 0);
        auto count = [&](int k) {
            for (int j : matchers[static_cast<std::size_t>(k)]->Match()) {
                found[static_cast<std::size_t>(k)] += j >= 0 ? 1 : 0;
            }
        };
        auto make = [&](int k) {
            const PairFrame& p = frame[static_cast<std::size_t>(k)];
            matchers[static_cast<std::size_t>(k)] = std::make_unique<StereoCorrespondence>(*p.pair, p.a, p.b, none, kBand);
            matchers[static_cast<std::size_t>(k)]->SetParameters(recorded.parameters);
        };
        pool.Run(static_cast<int>(frame.size()), [&](int k) {
            make(k);
            matchers[static_cast<std::size_t>(k)]->Compute();
            count(k);
        });
        for (int n : found) {
            matches += n;
        }
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        f = (f + 1) % recorded.frames.size();
    }
    state.counters["percentOf120fpsPeriod"] = total / static_cast<double>(state.iterations()) / kPeriodUs * 100.0;
    state.counters["matches"] = matches / static_cast<double>(state.iterations());
    recorded.detector->Shutdown();
}

}  // namespace

BENCHMARK(Pooled)->Arg(30)->Arg(60)->Arg(120)->Arg(240)->Arg(480)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Neighbours)->Args({60, 0})->Args({60, 1})->Args({480, 0})->Args({480, 1})->Args({60, 2})->Args({480, 2})->Unit(benchmark::kMicrosecond);
BENCHMARK(Serial)->Arg(60)->Arg(240)->Arg(480)->Unit(benchmark::kMicrosecond);
