#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include "acquisition/PointDetector.h"
#include "bench/HostSteal.h"
#include "bench/RigRecording.h"
#include "core/TargetTracker.h"
#include "core/TrackerProcess.h"
#include "service/ModelStore.h"

// The target tracker's step per frame in percent of a 120 fps frame period,
// and the share of target-frames recognised:
// - BM_Step*: recognition plus filtering on synthetic point sets, 3 to 50
//   targets of 5 markers in a 2 m wide volume, 0.2 mm marker noise, 10
//   spurious points;
// - BM_DetectorStep*: the whole step (detector, recognition, filters) on
//   recorded frames of the simulated rig, 4 cameras, (markers, targets) with
//   targets of six markers and the other markers loose; recognitionPercent
//   is the step without the detector.
// "Search": nothing is continued, every target is searched from scratch;
// "Continued": the targets of the previous frame are continued.
// hostStealPercent (BM_DetectorStep*) is the processor time the hypervisor took meanwhile
// (bench/HostSteal.h): a multi-threaded step taken above a few percent measures the host.

namespace {

constexpr double kFramePeriod = 1.0 / 120.0;

struct Scene {
    std::vector<Kestrix::StoredModel> models;
    std::vector<std::vector<Vec3f>> shapes;
    std::vector<PoseMatrix> poses;
    std::vector<Vec3f> spurious;
};

Scene MakeScene(int targets)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> box(-0.075f, 0.075f);
    std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
    std::uniform_real_distribution<float> angle(-3.1f, 3.1f);
    Scene scene;
    for (int t = 0; t < targets; ++t) {
        std::vector<Vec3f> shape;
        while (shape.size() < 5) {
            const Vec3f p(box(rng), box(rng), box(rng));
            bool apart = true;
            for (const Vec3f& q : shape)
                apart = apart && (p - q).norm() > 0.03f;
            if (apart)
                shape.push_back(p);
        }
        Kestrix::StoredModel model;
        model.name = "target" + std::to_string(t);
        model.status = true;
        model.edgeMatrix.size = 5;
        model.edgeMatrix.flat.assign(25, -1.0f);
        for (int j = 0; j < 5; ++j) {
            model.points.push_back({shape[j].x(), shape[j].y(), shape[j].z(), 1.0f});
            for (int k = 0; k < 5; ++k)
                if (j != k)
                    model.edgeMatrix.flat[k * 5 + j] = (shape[j] - shape[k]).norm();
        }
        scene.models.push_back(model);
        scene.shapes.push_back(shape);

        // Targets placed on a grid so that they do not overlap.
        const Vec3f t0(-1.0f + 0.4f * static_cast<float>(t % 6), -0.6f + 0.4f * static_cast<float>(t / 6), 2.0f);
        const Eigen::Matrix3f r =
            Eigen::AngleAxisf(angle(rng), Vec3f(spread(rng), spread(rng), spread(rng)).normalized()).toRotationMatrix();
        PoseMatrix pose = IdentityPose();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                pose[i * 4 + j] = r(i, j);
        SetPoseTranslation(pose, t0);
        scene.poses.push_back(pose);
    }
    for (int i = 0; i < 10; ++i)
        scene.spurious.emplace_back(spread(rng) * 1.2f, spread(rng) * 0.8f, 2.0f + spread(rng) * 0.3f);
    return scene;
}

// Frame f: every target moved 1 mm along x per frame, noise added; ids stay
// the same when `keepIds`, else every point gets a new id.
std::vector<Point3D> MakeFrame(const Scene& scene, int frame, bool keepIds, std::mt19937& rng)
{
    std::normal_distribution<float> noise(0.0f, 0.0002f);
    std::vector<Point3D> points;
    const int idBase = keepIds ? 0 : frame * 1000;
    int id = idBase;
    for (std::size_t t = 0; t < scene.shapes.size(); ++t) {
        PoseMatrix pose = scene.poses[t];
        pose[3] += 0.001f * static_cast<float>(frame % 100);
        for (const Vec3f& p : scene.shapes[t]) {
            const Vec3f q = TransformPoint(pose, p) + Vec3f(noise(rng), noise(rng), noise(rng));
            Point3D point;
            point.position = {q.x(), q.y(), q.z(), 1.0f};
            point.id = id++;
            points.push_back(point);
        }
    }
    for (const Vec3f& s : scene.spurious) {
        Point3D point;
        point.position = {s.x(), s.y(), s.z(), 1.0f};
        point.id = id++;
        points.push_back(point);
    }
    return points;
}

void RunSteps(benchmark::State& state, bool keepIds)
{
    const int targets = static_cast<int>(state.range(0));
    const Scene scene = MakeScene(targets);
    std::mt19937 rng(5);
    constexpr int kFrames = 64;
    std::vector<std::vector<Point3D>> frames;
    for (int f = 0; f < kFrames; ++f)
        frames.push_back(MakeFrame(scene, f, keepIds, rng));

    TargetTracker tracker;
    tracker.InitModels(scene.models);
    tracker.SetFrameRate(120.0);
    double time = 100.0;
    int frame = 0;
    int recognised = 0;
    int steps = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        std::vector<Point3D>& points = frames[frame];
        const auto start = std::chrono::steady_clock::now();
        tracker.Step(points, time, time);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int t = 0; t < targets; ++t)
            recognised += tracker.IsVisible(t) ? 1 : 0;
        ++steps;
        frame = (frame + 1) % kFrames;
        time += kFramePeriod;
    }
    state.counters["percentOf120fpsPeriod"] = steps > 0 ? seconds / steps / kFramePeriod * 100.0 : 0.0;
    state.counters["recognised"] = steps > 0 ? static_cast<double>(recognised) / (static_cast<double>(steps) * targets) : 0.0;
}

// Nothing continues: every frame searches all targets from scratch.
void BM_StepSearch(benchmark::State& state)
{
    RunSteps(state, false);
}

// Ids kept from frame to frame: every target is continued.
void BM_StepContinued(benchmark::State& state)
{
    RunSteps(state, true);
}

// The whole step on the replayed rig: `markers` markers of which `targets`
// targets of six, the rest loose, in four cameras; the detector configured as
// the tracker process configures tracking.
void RunDetectorSteps(benchmark::State& state, bool continued)
{
    const int markers = static_cast<int>(state.range(0));
    const int targets = static_cast<int>(state.range(1));
    const rigbench::RigRecording recording(rigbench::SceneXml(markers, targets), 240);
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
    // As the tracker process configures tracking, with room for every blob.
    TrackerProcess::DetectorSetup setup = TrackerProcess::TrackingDetectorSetup(plugin->GetImageHeight());
    setup.maximumBlobs = 1000;
    TrackerProcess::ApplyDetectorSetup(detector, setup);

    Kestrix::ModelStore store;
    store.Open(recording.Folder() + "/models.db");
    TargetTracker tracker;
    tracker.Init(0.79, 0.84, TremorParameters(), store);
    tracker.SetFrameRate(120.0);
    for (int warm = 0; warm < 10; ++warm)
        tracker.Step(detector);

    double seconds = 0.0;
    double recognition = 0.0;
    double recognitionUs = 0.0;
    const bench::HostSteal steal;
    for (auto _ : state) {
        // Without the previous points every id is new: nothing can be continued.
        if (!continued)
            detector.ClearPoints();
        const auto start = std::chrono::steady_clock::now();
        tracker.Step(detector);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        recognitionUs += tracker.StepTime();
        for (int t = 0; t < tracker.TargetCount(); ++t)
            recognition += tracker.IsVisible(t) ? 1.0 : 0.0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["percentOf120fpsPeriod"] = seconds / n / kFramePeriod * 100.0;
    // Recognition and filtering alone (the step less the detector).
    state.counters["recognitionPercent"] = recognitionUs / n / (kFramePeriod * 1e6) * 100.0;
    state.counters["recognised"] = tracker.TargetCount() > 0 ? recognition / (n * tracker.TargetCount()) : 0.0;
    state.counters["points"] = tracker.MeasuredPointCount();
    state.counters["hostStealPercent"] = steal.PercentSince();
    detector.Shutdown();
}

void BM_DetectorStepSearch(benchmark::State& state)
{
    RunDetectorSteps(state, false);
}

void BM_DetectorStepContinued(benchmark::State& state)
{
    RunDetectorSteps(state, true);
}

}  // namespace

BENCHMARK(BM_StepSearch)->Arg(3)->Arg(10)->Arg(20)->Arg(50);
BENCHMARK(BM_StepContinued)->Arg(3)->Arg(10)->Arg(20)->Arg(50);
// (markers, targets)
BENCHMARK(BM_DetectorStepSearch)->Args({60, 10})->Args({240, 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorStepContinued)
    ->Args({60, 10})
    ->Args({120, 20})
    ->Args({240, 20})
    ->Args({300, 50})
    ->Unit(benchmark::kMicrosecond);
