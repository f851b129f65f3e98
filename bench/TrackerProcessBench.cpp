// The tracking loop on the simulated rig:
// - Latency: from the instant a frame set becomes available in the plug-in (its period
//   boundary, real-time pacing) to the listener's OnTrackerData; median and 99th percentile.
// - Throughput: the highest record rate the loop sustains with the rig free-running at
//   4 cameras x 60 markers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/SettingsStore.h"
#include "core/TrackerProcess.h"
#include "service/ModelStore.h"
#include "service/TrackerListener.h"

namespace fs = boost::filesystem;

namespace {

double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Four cameras, free-running, watching ten six-marker targets.
std::string DenseScene()
{
    std::ostringstream xml;
    xml << "<grabber><plugin><path>" << VLX_BIN_DIR << "/libvlx-simcamera.so</path><classes><instance>"
        << "<name>SimCameraPlugin</name><settings><pacing>free</pacing><framerate>120</framerate>"
        << "<framerates>30 60 120</framerates><noise>0.05</noise>"
        << "<cameras><count>4</count><names>b0 b1 b2 b3</names><width>1280</width><height>1024</height>"
        << "<focalLength>6</focalLength><pixelSize>0.0048</pixelSize><principal>641.25 510.5</principal>"
        << "<distortion>-0.12 0.03 0.0004 -0.0002</distortion>"
        << "<radius>3</radius><elevation>2.2</elevation><lookAt>0 0 0.9</lookAt></cameras>";
    std::mt19937 random(7);
    std::uniform_real_distribution<double> spread(-0.08, 0.08);
    const int targets = 10;
    for (int t = 0; t < targets; ++t) {
        xml << "<target><name>T" << t << "</name><points>";
        for (int m = 0; m < 6; ++m)
            xml << (m ? "; " : "") << spread(random) << " " << spread(random) << " " << spread(random) / 2;
        xml << "</points><motion><type>circular</type><centre>0 0 1</centre><radius>0.5</radius>"
            << "<period>12</period><phase>" << 360.0 * t / targets << "</phase></motion></target>";
    }
    xml << "</settings></instance></classes></plugin></grabber>";
    return xml.str();
}

// The shipped scene at real-time pacing, 60 fps.
std::string ShippedScene()
{
    std::string xml = ReadFile(std::string(VLX_BIN_DIR) + "/sim.xml");
    const std::string token = "$XML_PATH";
    for (size_t at = xml.find(token); at != std::string::npos; at = xml.find(token, at))
        xml.replace(at, token.size(), VLX_BIN_DIR);
    return xml;
}

// A data folder with the rig's calibrations and models, the process-wide stores pointed into
// it, and the plug-in loaded.
class RigSetup {
public:
    explicit RigSetup(const std::string& xml)
    {
        folder = (fs::temp_directory_path() / fs::unique_path("vlx-tpbench-%%%%-%%%%")).string();
        fs::create_directories(folder);
        const std::string grabber = folder + "/rig.xml";
        std::ofstream(grabber) << xml;
        const std::string command =
            "'" + std::string(VLX_BIN_DIR) + "/vlx-simrig' '" + grabber + "' '" + folder + "' > /dev/null";
        ok = std::system(command.c_str()) == 0;
        std::ofstream(folder + "/server.cfg") << "[Triggering]\nTriggerFrequency = 60\n";
        Kestrix::SettingsStore::Instance().Load(folder + "/server.cfg");
        Kestrix::ModelStore::Instance().Open(folder + "/models.db");
        loader.LoadPluginList(grabber);
        std::vector<Kestrix::IPlugin*> found;
        loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
        plugin = found.empty() ? nullptr : dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);
        ok = ok && plugin != nullptr;
    }
    ~RigSetup()
    {
        Kestrix::ModelStore::Instance().Close();
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string folder;
    Kestrix::CameraPluginLoader loader;
    Kestrix::ICameraPlugin* plugin = nullptr;
    bool ok = false;
};

// Collects the delivery instant and frame timestamp of each record (copied, as listeners must).
class Collector : public TrackerListener {
public:
    void OnTrackerData(const Kestrix::TrackerData& data) override
    {
        const double now = SteadySeconds();
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back({now, data.timestamp, static_cast<int>(data.targetPoses.size())});
    }
    struct Arrival {
        double deliveredAt;
        double frameTimestamp;
        int targets;
    };
    std::vector<Arrival> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals.size();
    }

private:
    std::mutex mutex;
    std::vector<Arrival> arrivals;
};

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

// Where the plug-in's clock starts on ours (steady seconds), NaN when no frame set came. The
// plug-in stamps each frame set with its period boundary, the instant it becomes available, in
// seconds of its own clock. A tight poll sees a new set just after its boundary, or later when
// the thread was preempted, never sooner: the earliest of `sightings` sightings is the origin.
double PluginClockOrigin(Kestrix::ICameraPlugin& plugin, int sightings)
{
    double origin = std::numeric_limits<double>::quiet_NaN();
    Kestrix::FrameMap frames;
    const double deadline = SteadySeconds() + 5.0;
    for (int seen = 0; seen < sightings && SteadySeconds() < deadline;) {
        if (!plugin.HasNewFrame())
            continue;
        const double at = SteadySeconds();
        plugin.GetFrames(frames);
        if (frames.empty() || !(frames.begin()->second.timestamp > 0.0))
            continue;
        const double offset = at - frames.begin()->second.timestamp;
        origin = std::isnan(origin) ? offset : std::min(origin, offset);
        ++seen;
    }
    return origin;
}

void BM_FrameToListenerLatency(benchmark::State& state)
{
    RigSetup rig(ShippedScene());
    if (!rig.ok) {
        state.SkipWithError("the simulated rig did not load");
        return;
    }
    rig.plugin->SetFramerate(60.0);
    const double origin = PluginClockOrigin(*rig.plugin, 60);
    if (std::isnan(origin)) {
        state.SkipWithError("no frame from the rig");
        return;
    }

    TrackerProcess process(rig.folder, rig.plugin, TrackerProcess::Paused);
    process.Init();
    Collector collector;
    process.AddListener(&collector);
    process.Start();
    process.SetState(TrackerProcess::Tracking);
    const size_t frames = 600;  // ten seconds at 60 fps
    for (auto _ : state) {
        const double deadline = SteadySeconds() + 30.0;
        while (collector.Count() < frames + 30 && SteadySeconds() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process.Stop();
    process.TimedJoin(1000);

    std::vector<double> latencies;
    double targets = 0.0;
    const std::vector<Collector::Arrival> arrivals = collector.Take();
    // The first records follow the state change; skip them.
    for (size_t i = 30; i < arrivals.size(); ++i) {
        latencies.push_back((arrivals[i].deliveredAt - (origin + arrivals[i].frameTimestamp)) * 1e6);
        targets += arrivals[i].targets;
    }
    state.counters["records"] = static_cast<double>(latencies.size());
    state.counters["medianMicroseconds"] = Percentile(latencies, 0.5);
    state.counters["p99Microseconds"] = Percentile(latencies, 0.99);
    state.counters["targetsPerRecord"] = latencies.empty() ? 0.0 : targets / static_cast<double>(latencies.size());
}
BENCHMARK(BM_FrameToListenerLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_SustainedFrameRateFreeRunning(benchmark::State& state)
{
    RigSetup rig(DenseScene());
    if (!rig.ok) {
        state.SkipWithError("the simulated rig did not load");
        return;
    }
    TrackerProcess process(rig.folder, rig.plugin, TrackerProcess::Paused);
    process.Init();
    Collector collector;
    process.AddListener(&collector);
    process.Start();
    process.SetState(TrackerProcess::Tracking);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t records = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const size_t before = collector.Count();
        const double start = SteadySeconds();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        records = collector.Count() - before;
        seconds = SteadySeconds() - start;
    }
    process.Stop();
    process.TimedJoin(1000);
    const std::vector<Collector::Arrival> arrivals = collector.Take();
    double targets = 0.0;
    for (const Collector::Arrival& a : arrivals)
        targets += a.targets;
    state.counters["framesPerSecond"] = static_cast<double>(records) / seconds;
    state.counters["targetsPerRecord"] = arrivals.empty() ? 0.0 : targets / static_cast<double>(arrivals.size());
}
BENCHMARK(BM_SustainedFrameRateFreeRunning)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
