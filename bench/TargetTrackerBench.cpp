#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/PointDetector.h"
#include "core/TargetTracker.h"
#include "service/ModelStore.h"

// The target tracker's step per frame in percent of a 120 fps frame period,
// for 3, 10 and 20 targets of 5 markers, and the share of target-frames
// recognised:
// - BM_Step*: recognition plus filtering on synthetic point sets (targets in
//   a 2 m wide volume, 0.2 mm marker noise, 10 spurious points);
// - BM_DetectorStep*: the whole step on the simulated rig (4 cameras), the
//   point detector's Process included.
// "Search": nothing is continued, every target is searched from scratch;
// "Continued": the targets of the previous frame are continued. A search
// needs every marker of a 5-marker target (ModelpointsToMatch 5), a
// continuation three, so the rig's occlusions show in the search share.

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

namespace fs = boost::filesystem;

// Four cameras on a ring, `targets` targets of 5 markers circling in the volume.
std::string RigXml(int targets)
{
    std::ostringstream xml;
    xml << "<grabber><plugin><path>" << VLX_BIN_DIR << "/libvlx-simcamera.so</path><classes><instance>"
        << "<name>SimCameraPlugin</name><settings><pacing>free</pacing><framerate>120</framerate>"
        << "<noise>0.1</noise><spurious>2</spurious><dropout>0</dropout>"
        << "<cameras><count>4</count><names>sim0 sim1 sim2 sim3</names><width>1280</width><height>1024</height>"
        << "<focalLength>6</focalLength><pixelSize>0.0048</pixelSize><principal>641.25 510.5</principal>"
        << "<distortion>-0.12 0.03 0.0004 -0.0002</distortion>"
        << "<radius>3</radius><elevation>2.2</elevation><lookAt>0 0 0.9</lookAt><startAngle>45</startAngle>"
        << "</cameras>";
    std::mt19937 random(11);
    std::uniform_real_distribution<double> local(-0.07, 0.07);
    std::uniform_real_distribution<double> angle(0.0, 360.0);
    for (int t = 0; t < targets; ++t) {
        xml << "<target><name>T" << t << "</name><points>";
        for (int m = 0; m < 5; ++m)
            xml << (m ? "; " : "") << local(random) << " " << local(random) << " " << local(random) / 2;
        // A grid of circle centres keeps the targets apart.
        xml << "</points><motion><type>circular</type><centre>" << -0.6 + 0.3 * (t % 5) << " "
            << -0.45 + 0.3 * (t / 5) << " " << 0.9 + 0.05 * (t % 3) << "</centre><radius>0.05</radius><period>"
            << 6 + t % 7 << "</period><phase>" << angle(random) << "</phase></motion></target>";
    }
    xml << "</settings></instance></classes></plugin></grabber>";
    return xml.str();
}

bool RunSimRig(const std::string& xml, const fs::path& folder)
{
    Poco::Pipe output;
    Poco::ProcessHandle simrig =
        Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig", {xml, folder.string()}, nullptr, &output, &output);
    Poco::PipeInputStream lines(output);
    std::string ignored;
    while (std::getline(lines, ignored)) {
    }
    return simrig.wait() == 0;
}

void RunDetectorSteps(benchmark::State& state, bool continued)
{
    const int targets = static_cast<int>(state.range(0));
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("vlx-trackerbench-%%%%-%%%%");
    fs::create_directories(folder);
    const std::string xml = (folder / "rig.xml").string();
    std::ofstream(xml) << RigXml(targets);
    if (!RunSimRig(xml, folder)) {
        state.SkipWithError("vlx-simrig failed");
        fs::remove_all(folder);
        return;
    }
    {
        Kestrix::CameraPluginLoader loader;
        loader.LoadPluginList(xml);
        std::vector<Kestrix::IPlugin*> found;
        loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
        auto* plugin = found.empty() ? nullptr : dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);
        PointDetector detector(folder.string(), plugin);
        if (!plugin || !detector.Init("otracker", false)) {
            state.SkipWithError("the simulated rig did not load");
            fs::remove_all(folder);
            return;
        }
        detector.ClearPoints();
        detector.SetFrameLinkParameters(FrameLinkParameters{1, 0.004, 0.1});
        detector.clusterFilter = false;
        detector.SetMaximumBlobs(200);

        Kestrix::ModelStore store;
        store.Open((folder / "models.db").string());
        TargetTracker tracker;
        tracker.Init(0.79, 0.84, TremorParameters(), store);
        tracker.SetFrameRate(120.0);
        for (int warm = 0; warm < 10; ++warm)
            tracker.Step(detector);

        double seconds = 0.0;
        double recognised = 0.0;
        for (auto _ : state) {
            // Without the previous points every id is new: nothing can be continued.
            if (!continued)
                detector.ClearPoints();
            const auto start = std::chrono::steady_clock::now();
            tracker.Step(detector);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (int t = 0; t < tracker.TargetCount(); ++t)
                recognised += tracker.IsVisible(t) ? 1.0 : 0.0;
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["percentOf120fpsPeriod"] = seconds / n / kFramePeriod * 100.0;
        state.counters["recognised"] = tracker.TargetCount() > 0 ? recognised / (n * tracker.TargetCount()) : 0.0;
        detector.Shutdown();
    }
    fs::remove_all(folder);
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

BENCHMARK(BM_StepSearch)->Arg(3)->Arg(10)->Arg(20);
BENCHMARK(BM_StepContinued)->Arg(3)->Arg(10)->Arg(20);
BENCHMARK(BM_DetectorStepSearch)->Arg(3)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorStepContinued)->Arg(3)->Arg(10)->Arg(20)->Unit(benchmark::kMicrosecond);
