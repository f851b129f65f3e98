// The simulated rig's cost per frame set, as a share of a 120 fps frame period: one poll
// plus one fetch of every camera's blobs, free-running, through the plug-in contract.
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"

namespace {

// A four-camera rig watching `markers` markers, six to a target, with noise and clutter.
std::string WriteScene(int markers)
{
    std::ostringstream xml;
    xml << "<grabber><plugin><path>" << VLX_BIN_DIR << "/libvlx-simcamera.so</path><classes><instance>"
        << "<name>SimCameraPlugin</name><settings><pacing>free</pacing><framerate>120</framerate>"
        << "<noise>0.1</noise><spurious>2</spurious><dropout>0.02</dropout>"
        << "<cameras><count>4</count><width>1280</width><height>1024</height><focalLength>6</focalLength>"
        << "<pixelSize>0.0048</pixelSize><distortion>-0.12 0.03 0.0004 -0.0002</distortion>"
        << "<radius>3</radius><elevation>2.2</elevation><lookAt>0 0 0.9</lookAt></cameras>";
    // The fixed seed gives the same marker layout on each run, so figures stay comparable.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> spread(-0.1, 0.1);
    // Rounds up so that a remainder gets a target of its own: 60 markers make 10 targets, 61 make
    // 11, the last with a single marker.
    int targets = (markers + 5) / 6;
    for (int t = 0; t < targets; ++t) {
        xml << "<target><name>T" << t << "</name><points>";
        for (int m = 0; m < 6 && t * 6 + m < markers; ++m)
            xml << (m ? "; " : "") << spread(random) << " " << spread(random) << " " << spread(random) / 3;
        // The targets share one circle and period and differ by phase: 10 targets sit 36 degrees
        // apart, 40 sit 9 degrees apart. The floating-point 360.0 avoids integer division.
        xml << "</points><motion><type>circular</type><centre>0 0 1</centre><radius>0.4</radius>"
            << "<period>9</period><phase>" << 360.0 * t / targets << "</phase></motion></target>";
    }
    xml << "</settings></instance></classes></plugin></grabber>";
    boost::filesystem::path path =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-simbench-%%%%%%.xml");
    // The stream closes at the end of the statement, so the text is on disk before the caller
    // loads the path. Deleting the file is left to the caller.
    std::ofstream(path.string()) << xml.str();
    return path.string();
}

// Loads a rig for the marker count in range(0) and times poll plus fetch, with camera images
// fetched as well if withImage is set.
void FrameSets(benchmark::State& state, bool withImage)
{
    const std::string xml = WriteScene(static_cast<int>(state.range(0)));
    Kestrix::CameraPluginLoader loader;
    loader.LoadPluginList(xml);
    // Removed before the checks below, so that an early return leaves no scene file behind.
    boost::filesystem::remove(xml);
    std::vector<Kestrix::IPlugin*> found;
    loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
    auto* plugin = found.empty() ? nullptr : dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);
    // The null test comes first, since the model value can be asked only of a plug-in that exists.
    if (!plugin || plugin->GetModelValue() == -1.0) {
        state.SkipWithError("the simulated rig did not load");
        return;
    }
    // Switched on before the timed loop, so the switch itself is not measured.
    if (withImage)
        plugin->SetImageTransferByIndex(0, true);
    // Declared outside the loop so that the same maps are passed to each fetch.
    Kestrix::FrameMap frames;
    Kestrix::ImageMap images;
    size_t blobs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The answer does not decide whether to fetch; each iteration does both, so iterations
        // equal fetched sets.
        bool fresh = plugin->HasNewFrame();
        plugin->GetFrames(frames);
        if (withImage)
            plugin->GetImages(images);
        benchmark::DoNotOptimize(fresh);
        benchmark::DoNotOptimize(frames);
        // This count runs inside the timed region and is a small part of the figure.
        for (const auto& entry : frames)
            blobs += entry.second.blobs.size();
    }
    // Covers the whole loop: at 100 microseconds per set the counter below reads 1.2 percent.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Seconds per frame set x 120 x 100: the percentage of a 120 fps frame period it takes.
    state.counters["percentOf120fpsPeriod"] = seconds / static_cast<double>(state.iterations()) * 120.0 * 100.0;
    // Sums over the cameras of a set, unlike the per-camera average in RigRecording.h.
    state.counters["blobsPerSet"] = static_cast<double>(blobs) / static_cast<double>(state.iterations());
}

void BM_SimFrameSet(benchmark::State& state) { FrameSets(state, false); }
void BM_SimFrameSetWithOneImage(benchmark::State& state) { FrameSets(state, true); }

} // namespace

BENCHMARK(BM_SimFrameSet)->Arg(60)->Arg(240)->Unit(benchmark::kMicrosecond);
// Uses 60 markers as the first case above does, so the difference between the two is the cost of
// the image.
BENCHMARK(BM_SimFrameSetWithOneImage)->Arg(60)->Unit(benchmark::kMicrosecond);
