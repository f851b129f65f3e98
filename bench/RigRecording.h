/*
 * Turns a generated four-camera scene into frame sets held in memory, which can then be played
 * back at next to no cost. SceneXml returns the scene text; the RigRecording constructor writes it
 * to a temporary folder, runs vlx-simrig on it, loads the plug-in the scene names and stores the
 * requested number of frame sets. Replay passes copies of them to a ReplayPlugin. Callers check Ok
 * before Replay, because a failed recording has no frames to play. The recording has to outlive
 * whatever still reads its folder, since the destructor deletes it.
 */
#pragma once

// Frames of the simulated rig recorded once and replayed through the camera
// plug-in contract, so that a benchmark of the engine measures the engine and
// not the rig's own frame making; and the dense scenes the engine benchmarks use.
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"

namespace rigbench {

namespace fs = boost::filesystem;

// Four cameras on a ring (1280 × 1024, 6 mm lens) around a volume of about
// 1 m holding `markers` markers: `targets` targets of six markers circling at
// different places and heights, the remaining markers loose and still.
inline std::string SceneXml(int markers, int targets, unsigned seed = 7)
{
    std::ostringstream xml;
    xml << "<grabber><plugin><path>" << VLX_BIN_DIR << "/libvlx-simcamera.so</path><classes><instance>"
        << "<name>SimCameraPlugin</name><settings><pacing>free</pacing><framerate>120</framerate>"
        << "<framerates>120</framerates><noise>0.1</noise><spurious>2</spurious><dropout>0.02</dropout>"
        << "<cameras><count>4</count><names>sim0 sim1 sim2 sim3</names><width>1280</width><height>1024</height>"
        << "<focalLength>6</focalLength><pixelSize>0.0048</pixelSize><principal>641.25 510.5</principal>"
        << "<distortion>-0.12 0.03 0.0004 -0.0002</distortion>"
        << "<radius>3</radius><elevation>2.2</elevation><lookAt>0 0 0.9</lookAt><startAngle>45</startAngle>"
        << "</cameras>";
    // One engine feeds every distribution, so an extra or reordered draw changes all values after
    // it, and with them the scene that benchmark figures are compared on.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> local(-0.07, 0.07);
    std::uniform_real_distribution<double> place(-0.45, 0.45);
    std::uniform_real_distribution<double> height(0.6, 1.3);
    std::uniform_real_distribution<double> radius(0.05, 0.3);
    std::uniform_real_distribution<double> angle(0.0, 360.0);
    int placed = 0;
    // Stops at whichever runs out first, targets or markers: (240, 20) places 120 markers here and
    // leaves 120 loose, while (60, 10) leaves none.
    for (int t = 0; t < targets && placed < markers; ++t) {
        xml << "<target><name>T" << t << "</name><points>";
        for (int m = 0; m < 6 && placed < markers; ++m, ++placed) {
            xml << (m ? "; " : "") << local(random) << " " << local(random) << " " << local(random) / 2;
        }
        // The period runs from 6 to 12 and repeats every seven targets, so neighbouring targets
        // drift apart instead of circling in step.
        xml << "</points><motion><type>circular</type><centre>" << place(random) << " " << place(random) << " "
            << height(random) << "</centre><radius>" << radius(random) << "</radius><period>" << 6 + t % 7
            << "</period><phase>" << angle(random) << "</phase></motion></target>";
    }
    if (placed < markers) {
        xml << "<loose><points>";
        for (int m = placed; m < markers; ++m) {
            // The factor widens the horizontal spread from 0.45 to 0.585 either side of the axis;
            // the height range is the one the target centres use.
            xml << (m > placed ? "; " : "") << place(random) * 1.3 << " " << place(random) * 1.3 << " "
                << height(random);
        }
        xml << "</points></loose>";
    }
    xml << "</settings></instance></classes></plugin></grabber>";
    return xml.str();
}

// A camera plug-in that hands out recorded frame sets one per poll, round and round.
class ReplayPlugin : public Kestrix::ICameraPlugin {
public:
    // Both arguments are taken by value and moved in, so a plug-in owns its data and does not
    // depend on the recording it came from.
    ReplayPlugin(std::vector<std::string> names_, std::vector<Kestrix::FrameMap> frames_)
        : names(std::move(names_)), frames(std::move(frames_))
    {
    }

    void Configure(const Kestrix::PluginNode&) override {}
    std::string Category() const override { return kCategory; }
    bool IsReady() override { return true; }
    void ReleaseCameras() override {}
    void Pause() override {}
    bool IsWaiting() override { return false; }
    void Idle() override {}
    int GetStatus() override { return Kestrix::kCameraOk; }
    // Does not advance the replay: the position moves in GetFrames, so repeated polls without a
    // fetch skip nothing.
    bool HasNewFrame() override { return !frames.empty(); }
    void GetImages(Kestrix::ImageMap&) override {}
    void GetFrames(Kestrix::FrameMap& out) override
    {
        // Copied rather than moved, because the same set is handed out again on the next round. At
        // least one recorded set is required, both for this index and for the modulo below.
        out = frames[next];
        // After the last set the first follows directly, so moving markers can jump at that point.
        next = (next + 1) % frames.size();
    }
    std::string GetLoggerName() override { return "replay"; }
    void SetLogger(Poco::Logger&) override {}
    // The size has to agree with the width and height in SceneXml. The benchmarks derive the row
    // band from the height: 0.0085 of 1024 is about 8.7 pixels.
    int64_t GetImageWidth() override { return 1280; }
    int64_t GetImageHeight() override { return 1024; }
    double GetModelValue() override { return -1.0; }
    void SetImageTransfer(const std::string&, bool) override {}
    void SetImageTransferByIndex(uint64_t, bool) override {}
    int GetCameraCount() override { return static_cast<int>(names.size()); }
    int GetImageSourceCount() override { return 0; }
    void GetCameraSets(std::vector<Kestrix::CameraSetRecord>&) override {}
    int GetCameraName(uint64_t index, std::string& name) override
    {
        // An index past the end returns -1 and leaves the caller's string as it was.
        if (index >= names.size()) {
            return -1;
        }
        name = names[index];
        return 0;
    }
    double GetFramerate() override { return 120.0; }
    int SetFramerate(double) override { return 0; }
    void GetSupportedFramerates(std::vector<double>& rates) override { rates = {120.0}; }
    float GetExposure() override { return 0.001f; }
    int SetExposure(double) override { return 0; }
    void GetExposureRange(Kestrix::ExposureRange& range) override { range = {0.00001, 0.032}; }
    double GetCameraParameter() override { return 0.0; }

private:
    std::vector<std::string> names;
    std::vector<Kestrix::FrameMap> frames;
    std::size_t next = 0;
};

// A scene written into a fresh temporary folder with its calibration files
// and models (vlx-simrig), and `count` frame sets recorded from the rig.
class RigRecording {
public:
    // Each failure returns early with no frames stored, which is what Ok reports. The object still
    // counts as constructed then, so the destructor removes the folder in that case too.
    RigRecording(const std::string& xml, int count)
    {
        folder = fs::temp_directory_path() / fs::unique_path("vlx-rigbench-%%%%-%%%%");
        fs::create_directories(folder);
        const std::string path = (folder / "rig.xml").string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before vlx-simrig starts and reads it.
        std::ofstream(path) << xml;
        Poco::Pipe output;
        Poco::ProcessHandle simrig = Poco::Process::launch(std::string(VLX_BIN_DIR) + "/vlx-simrig",
                                                           {path, folder.string()}, nullptr, &output, &output);
        {
            // Reads the child's output to its end before waiting for it: a full pipe would block
            // the child, and wait would then not return.
            Poco::PipeInputStream lines(output);
            std::string ignored;
            while (std::getline(lines, ignored)) {
            }
        }
        if (simrig.wait() != 0) {
            return;
        }
        Kestrix::CameraPluginLoader loader;
        loader.LoadPluginList(path);
        std::vector<Kestrix::IPlugin*> found;
        loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
        // The cast gives null when the instance is not a camera plug-in, and the check below
        // covers that together with an empty list.
        auto* rig = found.empty() ? nullptr : dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);
        if (!rig || !rig->IsReady()) {
            return;
        }
        for (int c = 0; c < rig->GetCameraCount(); ++c) {
            std::string name;
            rig->GetCameraName(static_cast<uint64_t>(c), name);
            names.push_back(name);
        }
        // Polls without sleeping and counts a set only when the rig reports a new one, so the
        // recording holds no repeated fetches.
        while (static_cast<int>(frames.size()) < count) {
            if (rig->HasNewFrame()) {
                frames.emplace_back();
                rig->GetFrames(frames.back());
            }
        }
        // Done while the loader, a local of this constructor, still exists.
        rig->ReleaseCameras();
    }
    ~RigRecording()
    {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // A copy would share the folder, and the first of the two destroyed would delete it under the
    // other.
    RigRecording(const RigRecording&) = delete;
    RigRecording& operator=(const RigRecording&) = delete;

    bool Ok() const { return !frames.empty(); }
    std::string Folder() const { return folder.string(); }
    // A fresh plug-in replaying the recording from its first frame set.
    std::unique_ptr<ReplayPlugin> Replay() const { return std::make_unique<ReplayPlugin>(names, frames); }
    // Blobs per camera and frame set, on average.
    double BlobsPerCamera() const
    {
        // Divides by camera entries, not by sets: 240 sets of four cameras make 960 entries. An
        // entry without blobs still counts and lowers the average.
        double blobs = 0.0;
        double cameras = 0.0;
        for (const auto& frame : frames) {
            for (const auto& entry : frame) {
                blobs += static_cast<double>(entry.second.blobs.size());
                cameras += 1.0;
            }
        }
        return cameras > 0.0 ? blobs / cameras : 0.0;
    }

private:
    fs::path folder;
    std::vector<std::string> names;
    std::vector<Kestrix::FrameMap> frames;
};

}  // namespace rigbench
