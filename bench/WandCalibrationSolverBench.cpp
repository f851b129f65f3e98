// The wand calibration solve on one core: 4 and 8 cameras of the simulated rig at 1,500,
// 3,000 and 6,000 wand frames (100 fps, blob noise 0.1 px) plus five seconds of L-frame,
// from the wrong starting lens. Reports the solve time as a share of its goal (10 s for 4
// cameras, 30 s for 8 at 6,000 frames) and the residual blocks it adjusted.
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "core/CalibrationCaptureFile.h"
#include "core/WandCalibrationSolver.h"

namespace {

constexpr int kWandFrames = 6000;
constexpr int kLFrameFrames = 500;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The calibration scene with `cameras` cameras, recorded into memory once per camera count.
const CaptureData* Recording(int cameras)
{
    static std::map<int, std::unique_ptr<CaptureData>> recordings;
    auto& slot = recordings[cameras];
    if (slot)
        return slot.get();
    std::string xml = ReadText(std::string(VLX_BIN_DIR) + "/sim-calib.xml");
    xml = std::regex_replace(xml, std::regex("<count>[^<]*</count>"), "<count>" + std::to_string(cameras) + "</count>");
    xml = std::regex_replace(xml, std::regex("<pacing>[^<]*</pacing>"), "<pacing>free</pacing>");
    xml = std::regex_replace(xml, std::regex("\\$XML_PATH"), VLX_BIN_DIR);
    const boost::filesystem::path path =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-calibbench-%%%%%%.xml");
    std::ofstream(path.string()) << xml;
    Kestrix::CameraPluginLoader loader;
    loader.LoadPluginList(path.string());
    boost::filesystem::remove(path);
    std::vector<Kestrix::IPlugin*> found;
    loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
    auto* plugin = found.empty() ? nullptr : dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);
    if (!plugin || plugin->GetCameraCount() != cameras)
        return nullptr;
    auto data = std::make_unique<CaptureData>();
    for (int c = 0; c < cameras; ++c) {
        CaptureCamera camera;
        plugin->GetCameraName(static_cast<uint64_t>(c), camera.name);
        // What a user knows before calibrating: the nominal lens, 3 % off, no distortion.
        CameraModel& m = camera.start;
        m.width = static_cast<int>(plugin->GetImageWidth());
        m.height = static_cast<int>(plugin->GetImageHeight());
        m.pixelSize = static_cast<float>(plugin->GetModelValue() * 1000.0);
        m.focalLength = static_cast<float>(plugin->GetCameraParameter() * (c % 2 ? 1.03 : 0.97));
        m.principalX = (m.width - 1) / 2.0f;
        m.principalY = (m.height - 1) / 2.0f;
        m.UpdateDerived();
        data->cameras.push_back(camera);
    }
    // The scene shows the wand for 60 s and the L-frame after it.
    while (static_cast<int>(data->frames.size()) < kWandFrames + kLFrameFrames) {
        if (!plugin->HasNewFrame())
            continue;
        Kestrix::FrameMap map;
        plugin->GetFrames(map);
        CaptureFrame frame;
        frame.timestamp = map.begin()->second.timestamp;
        for (const CaptureCamera& camera : data->cameras) {
            frame.blobs.emplace_back();
            for (const Kestrix::BlobRecord& b : map[camera.name].blobs)
                frame.blobs.back().emplace_back(b.x, b.y);
            frame.blobCounts.push_back(static_cast<int>(frame.blobs.back().size()));
        }
        if (frame.timestamp < 60.0 && static_cast<int>(data->frames.size()) >= kWandFrames)
            continue;
        data->frames.push_back(std::move(frame));
    }
    slot = std::move(data);
    return slot.get();
}

void BM_WandCalibrationSolve(benchmark::State& state)
{
    const int cameras = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    const CaptureData* recording = Recording(cameras);
    if (!recording) {
        state.SkipWithError("the simulated rig did not load");
        return;
    }
    CaptureData capture = *recording;
    // The first `frames` wand frames and the L-frame's.
    capture.frames.erase(capture.frames.begin() + frames, capture.frames.begin() + kWandFrames);
    WandCalibrationSolver::Options options;
    options.threads = 1;
    WandCalibrationResult result;
    for (auto _ : state) {
        result = WandCalibrationSolver::Solve(capture, options);
        benchmark::DoNotOptimize(result);
    }
    if (!result.ok) {
        state.SkipWithError(result.error.c_str());
        return;
    }
    const double goal = cameras <= 4 ? 10.0 : 30.0;
    state.counters["shareOfGoal"] = result.seconds / goal;
    double blocks = 0.0, worstRms = 0.0;
    for (const CameraCalibration& c : result.cameras) {
        blocks += c.framesUsed;
        worstRms = std::max(worstRms, c.rmsPx);
    }
    state.counters["sightings"] = blocks;
    state.counters["worstRmsPx"] = worstRms;
}

}  // namespace

BENCHMARK(BM_WandCalibrationSolve)
    ->ArgsProduct({{4, 8}, {1500, 3000, 6000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
