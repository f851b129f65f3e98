#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acquisition/ICameraPlugin.h"
#include "plugins/simcamera/SimFrameMaker.h"
#include "plugins/simcamera/SimSettings.h"
#include "plugins/simcamera/SimTruthWriter.h"

namespace Poco {
class Logger;
}

namespace Kestrix {

// The simulated camera rig as a camera plug-in: synchronised cameras watching moving targets,
// configured from the "settings" node of the grabber configuration (see sim.xml for every
// value). Frames are paced in real time at the frame rate, or free-running (a new frame at
// every poll). Thread-safe: every operation takes `lock`.
class SimCameraPlugin : public ICameraPlugin {
public:
    static constexpr const char* kLoggerName = "SimCameraPlugin";

    SimCameraPlugin();
    ~SimCameraPlugin() override;
    SimCameraPlugin(const SimCameraPlugin&) = delete;
    SimCameraPlugin& operator=(const SimCameraPlugin&) = delete;

    // Bad settings leave the plug-in unconfigured (GetModelValue -1, status 4) with one
    // line on the logger and on standard error; the previous configuration is dropped.
    void Configure(const PluginNode& settings) override;
    std::string Name() const override { return "SimCameraPlugin"; }
    std::string Category() const override { return kCategory; }
    std::string Version() const override { return "1.0"; }
    std::string Description() const override { return "Simulated synchronised camera rig"; }

    bool IsReady() override;
    // Stops acquisition until the next HasNewFrame, as Pause does.
    void ReleaseCameras() override;
    void Pause() override;
    // True while a disconnection (status 8) is in effect.
    bool IsWaiting() override;
    // Keeps paused cameras paused; acquisition restarts at the next HasNewFrame.
    void Idle() override;
    int GetStatus() override;
    // Resumes a paused acquisition. Real time: true once a new frame period has begun since
    // the last frame set was fetched (the first frame after a resume comes one period later).
    // Free-running: true at every call, each call advancing the simulation by one period.
    bool HasNewFrame() override;
    // One entry per camera: the latest picture for cameras with image transfer on, an entry
    // without pixels for the others. Entries of unknown names are removed.
    void GetImages(ImageMap& images) override;
    // One entry per camera, all with the frame set's timestamp (whole microseconds).
    void GetFrames(FrameMap& frames) override;
    std::string GetLoggerName() override { return kLoggerName; }
    void SetLogger(Poco::Logger& logger) override;
    int64_t GetImageWidth() override;
    int64_t GetImageHeight() override;
    // The pixel size in metres; -1 when unconfigured.
    double GetModelValue() override;
    void SetImageTransfer(const std::string& cameraName, bool on) override;
    void SetImageTransferByIndex(uint64_t cameraIndex, bool on) override;
    int GetCameraCount() override;
    int GetImageSourceCount() override;
    // One set holding every camera.
    void GetCameraSets(std::vector<CameraSetRecord>& sets) override;
    int GetCameraSetCount() override;
    int GetCameraName(uint64_t cameraIndex, std::string& name) override;
    double GetFramerate() override;
    // 0 for one of the supported rates, 1 otherwise (the rate stays).
    int SetFramerate(double fps) override;
    void GetSupportedFramerates(std::vector<double>& rates) override;
    // Seconds.
    float GetExposure() override;
    // 0 inside the exposure range, 1 otherwise (the exposure stays).
    int SetExposure(double value) override;
    void GetExposureRange(ExposureRange& range) override;
    // The lens focal length in millimetres; -1 when unconfigured.
    double GetCameraParameter() override;

private:
    using Clock = std::chrono::steady_clock;

    double SecondsSinceConfigure() const;
    int StatusLocked() const;
    bool DeliveringLocked() const;
    // Index of the frame period the real-time clock is in.
    int64_t CurrentPeriodLocked() const;
    void MakeFrameLocked();
    float BrightnessLocked() const;
    void LogError(const std::string& text);

    mutable std::mutex lock;  // guards every member below

    Poco::Logger* logger = nullptr;  // borrowed from Poco's registry, which outlives us
    bool configured = false;
    Clock::time_point configuredAt;

    SimSettings config;                    // the rig, scene and values of the last good Configure
    std::unique_ptr<SimFrameMaker> maker;  // borrows *config.rig and *config.scene
    double framerate = 60.0;
    double exposure = 0.0;                 // seconds
    double saturationExposure = 0.0;       // exposure at which blobs reach full brightness
    SimTruthWriter truth;

    // Acquisition.
    bool acquiring = false;
    double gridOriginSeconds = 0.0;  // simulation time of frame period 0 at the current rate
    int64_t lastPeriod = -1;         // period of the last frame set made
    int64_t pendingPeriod = -1;      // period announced by HasNewFrame, not yet fetched
    int64_t frameCounter = 0;
    bool haveFrame = false;
    SimFrame frame;
    std::vector<bool> transfer;             // per camera
    std::vector<CameraImage> pictures;      // per camera, the picture of picturesFrame
    std::vector<int64_t> picturesFrame;     // per camera, -1: none yet
};

} // namespace Kestrix
