// The point detector's cost per frame (Process: grab, undistort, rectify, match every pair,
// triangulate, merge, link) for four cameras, as a share of a 120 fps frame period, at a
// growing marker count. Frames come from the simulated rig, free-running, so the rig's own
// frame generation is part of the grab.
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/PointDetector.h"

namespace {

namespace fs = boost::filesystem;

// Four cameras on a ring watching `markers` markers, six to a target, targets circling at
// different places of the volume.
std::string SceneXml(int markers)
{
    std::ostringstream xml;
    xml << "<grabber><plugin><path>" << VLX_BIN_DIR << "/libvlx-simcamera.so</path><classes><instance>"
        << "<name>SimCameraPlugin</name><settings><pacing>free</pacing><framerate>120</framerate>"
        << "<noise>0.1</noise><spurious>2</spurious><dropout>0.02</dropout>"
        << "<cameras><count>4</count><names>sim0 sim1 sim2 sim3</names><width>1280</width><height>1024</height>"
        << "<focalLength>6</focalLength><pixelSize>0.0048</pixelSize><principal>641.25 510.5</principal>"
        << "<distortion>-0.12 0.03 0.0004 -0.0002</distortion>"
        << "<radius>3</radius><elevation>2.2</elevation><lookAt>0 0 0.9</lookAt><startAngle>45</startAngle>"
        << "</cameras>";
    std::mt19937 random(7);
    std::uniform_real_distribution<double> local(-0.07, 0.07);
    std::uniform_real_distribution<double> place(-0.45, 0.45);
    std::uniform_real_distribution<double> height(0.6, 1.3);
    std::uniform_real_distribution<double> radius(0.05, 0.3);
    std::uniform_real_distribution<double> angle(0.0, 360.0);
    const int targets = (markers + 5) / 6;
    for (int t = 0; t < targets; ++t) {
        xml << "<target><name>T" << t << "</name><points>";
        for (int m = 0; m < 6 && t * 6 + m < markers; ++m) {
            xml << (m ? "; " : "") << local(random) << " " << local(random) << " " << local(random) / 2;
        }
        xml << "</points><motion><type>circular</type><centre>" << place(random) << " " << place(random) << " "
            << height(random) << "</centre><radius>" << radius(random) << "</radius><period>" << 6 + t % 7
            << "</period><phase>" << angle(random) << "</phase></motion></target>";
    }
    xml << "</settings></instance></classes></plugin></grabber>";
    return xml.str();
}

void Process(benchmark::State& state)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("vlx-detectorbench-%%%%-%%%%");
    fs::create_directories(folder);
    const std::string xml = (folder / "rig.xml").string();
    std::ofstream(xml) << SceneXml(static_cast<int>(state.range(0)));

    // Calibration files for the rig.
    Poco::Pipe output;
    Poco::ProcessHandle simrig =
        Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig", {xml, folder.string()}, nullptr, &output, &output);
    {
        Poco::PipeInputStream lines(output);
        std::string ignored;
        while (std::getline(lines, ignored)) {
        }
    }
    if (simrig.wait() != 0) {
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
        if (!plugin) {
            state.SkipWithError("the simulated rig did not load");
            fs::remove_all(folder);
            return;
        }
        PointDetector detector(folder.string(), plugin);
        if (!detector.Init("otracker", false)) {
            state.SkipWithError("the simulated rig is not ready");
            fs::remove_all(folder);
            return;
        }
        detector.ClearPoints();
        // As configured for tracking, with room for every marker.
        detector.SetFrameLinkParameters(FrameLinkParameters{1, 0.004, 0.1});
        detector.clusterFilter = false;
        detector.SetMaximumBlobs(1000);
        for (int warm = 0; warm < 5; ++warm) {
            detector.Process({});
        }

        double grab = 0.0;
        double stereo = 0.0;
        double link = 0.0;
        double points = 0.0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            benchmark::DoNotOptimize(detector.Process({}));
            grab += detector.GrabTime();
            stereo += detector.StereoTime();
            link += detector.LinkTime();
            points += static_cast<double>(detector.Points().size());
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double n = static_cast<double>(state.iterations());
        const double periodUs = 1e6 / 120.0;
        // Percent of a 120 fps frame period per frame, in total and by step.
        state.counters["percentOf120fpsPeriod"] = seconds / n * 1e6 / periodUs * 100.0;
        state.counters["grabPercent"] = grab / n / periodUs * 100.0;
        state.counters["stereoPercent"] = stereo / n / periodUs * 100.0;
        state.counters["linkPercent"] = link / n / periodUs * 100.0;
        state.counters["points"] = points / n;
        detector.Shutdown();
    }
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(Process)->Arg(30)->Arg(60)->Arg(120)->Arg(240)->Unit(benchmark::kMillisecond);
