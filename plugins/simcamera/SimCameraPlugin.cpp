#include "plugins/simcamera/SimCameraPlugin.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <Poco/Logger.h>

#include "plugins/simcamera/SimImageRenderer.h"
#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

constexpr double kDefaultRates[] = {30.0, 60.0, 120.0};
constexpr double kMaxRate = 10000.0;

double WholeMicroseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

} // namespace

SimCameraPlugin::SimCameraPlugin() : logger(&Poco::Logger::get(kLoggerName)) {}

SimCameraPlugin::~SimCameraPlugin() = default;

void SimCameraPlugin::LogError(const std::string& text)
{
    std::cerr << "SimCameraPlugin: " << text << "\n";
    logger->error(text);
}

void SimCameraPlugin::Configure(const PluginNode& settings)
{
    std::lock_guard<std::mutex> guard(lock);
    // A failed configuration must not leave half of the new one next to the old one.
    configured = false;
    maker.reset();
    truth = SimTruthWriter();
    acquiring = false;
    haveFrame = false;
    using P = SimValueParser;
    try {
        auto newRig = std::make_unique<SimRig>(SimRig::FromSettings(settings.Child("cameras")));
        auto newScene = std::make_unique<SimScene>(SimScene::FromSettings(settings));
        SimNoise noise;
        noise.centreSigmaPx = P::NumberOr(settings, "noise", 0.0);
        noise.spuriousPerCamera = P::NumberOr(settings, "spurious", 0.0);
        noise.markerDiameter = P::NumberOr(settings, "markerDiameter", 0.012);
        long seed = P::IntegerOr(settings, "seed", 1);
        noise.seed = static_cast<uint64_t>(seed);
        if (!(noise.centreSigmaPx >= 0.0 && noise.centreSigmaPx <= 100.0))
            throw SimSettingsError("setting \"noise\" must be 0 to 100 pixels");
        if (!(noise.spuriousPerCamera >= 0.0 && noise.spuriousPerCamera <= 1000.0))
            throw SimSettingsError("setting \"spurious\" must be 0 to 1000 blobs");
        if (!(noise.markerDiameter > 0.0))
            throw SimSettingsError("setting \"markerDiameter\" must be positive");

        std::string pacing = settings.ValueOr("pacing", "realtime");
        if (pacing != "realtime" && pacing != "free")
            throw SimSettingsError("setting \"pacing\": expected realtime or free, got \"" + pacing + "\"");
        std::vector<double> rates(std::begin(kDefaultRates), std::end(kDefaultRates));
        if (const std::string* text = settings.Value("framerates"))
            rates = P::Numbers("framerates", *text);
        for (double r : rates)
            if (!(r > 0.0 && r <= kMaxRate))
                throw SimSettingsError("setting \"framerates\": rates must be above 0 and at most 10000");
        double rate = P::NumberOr(settings, "framerate", 60.0);
        if (std::find(rates.begin(), rates.end(), rate) == rates.end())
            throw SimSettingsError("setting \"framerate\" must be one of \"framerates\"");

        ExposureRange range;
        range.min = P::NumberOr(settings, "exposureMin", 0.00001);
        range.max = P::NumberOr(settings, "exposureMax", 0.032);
        if (!(range.min > 0.0 && range.max > range.min))
            throw SimSettingsError("the exposure range must be positive and not empty");
        double middle = range.min + (range.max - range.min) * 0.5;
        double newExposure = P::NumberOr(settings, "exposure", middle);
        if (!(newExposure >= range.min && newExposure <= range.max))
            throw SimSettingsError("setting \"exposure\" must lie in the exposure range");

        SimFaultSchedule newFaults = SimFaultSchedule::FromSettings(settings);
        bool newNotReady = P::FlagOr(settings, "notReady", false);

        std::string truthPath = settings.ValueOr("truthFile", "");
        const char* env = std::getenv("VLX_SIM_TRUTH");
        if (env && *env)
            truthPath = env;
        SimTruthWriter newTruth;
        if (!truthPath.empty() && !newTruth.Open(truthPath))
            throw SimSettingsError("the ground-truth file \"" + truthPath + "\" cannot be written");

        rig = std::move(newRig);
        scene = std::move(newScene);
        maker = std::make_unique<SimFrameMaker>(*rig, *scene, noise);
        faults = newFaults;
        freeRunning = pacing == "free";
        notReady = newNotReady;
        supportedRates = rates;
        framerate = rate;
        exposureRange = range;
        exposure = newExposure;
        saturationExposure = middle;
        truth = std::move(newTruth);
        size_t cameras = rig->Cameras().size();
        transfer.assign(cameras, false);
        pictures.assign(cameras, CameraImage());
        picturesFrame.assign(cameras, -1);
        gridOriginSeconds = 0.0;
        lastPeriod = -1;
        pendingPeriod = -1;
        frameCounter = 0;
        configuredAt = Clock::now();
        configured = true;
        logger->information("simulated rig: " + std::to_string(cameras) + " cameras, " +
                            std::to_string(scene->MarkerCount()) + " markers, " + pacing + " pacing");
    } catch (const SimSettingsError& e) {
        rig.reset();
        scene.reset();
        LogError(std::string("invalid settings: ") + e.what());
    }
}

double SimCameraPlugin::SecondsSinceConfigure() const
{
    return std::chrono::duration<double>(Clock::now() - configuredAt).count();
}

int SimCameraPlugin::StatusLocked() const
{
    if (!configured)
        return kCameraInitError;
    return faults.StatusAt(SecondsSinceConfigure());
}

bool SimCameraPlugin::DeliveringLocked() const
{
    return configured && !notReady && StatusLocked() == kCameraOk;
}

int64_t SimCameraPlugin::CurrentPeriodLocked() const
{
    return static_cast<int64_t>(std::floor((SecondsSinceConfigure() - gridOriginSeconds) * framerate));
}

float SimCameraPlugin::BrightnessLocked() const
{
    return static_cast<float>(std::clamp(exposure / saturationExposure, 0.02, 1.0));
}

bool SimCameraPlugin::IsReady()
{
    std::lock_guard<std::mutex> guard(lock);
    return DeliveringLocked();
}

void SimCameraPlugin::ReleaseCameras()
{
    std::lock_guard<std::mutex> guard(lock);
    acquiring = false;
    pendingPeriod = -1;
}

void SimCameraPlugin::Pause()
{
    std::lock_guard<std::mutex> guard(lock);
    acquiring = false;
    pendingPeriod = -1;
}

bool SimCameraPlugin::IsWaiting()
{
    std::lock_guard<std::mutex> guard(lock);
    return configured && StatusLocked() == kCameraDisconnected;
}

void SimCameraPlugin::Idle()
{
    // Nothing to keep alive in a simulation; paused stays paused.
}

int SimCameraPlugin::GetStatus()
{
    std::lock_guard<std::mutex> guard(lock);
    return StatusLocked();
}

bool SimCameraPlugin::HasNewFrame()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!DeliveringLocked())
        return false;
    if (freeRunning) {
        acquiring = true;
        pendingPeriod = std::max(pendingPeriod, lastPeriod) + 1;
        return true;
    }
    int64_t period = CurrentPeriodLocked();
    if (!acquiring) {
        acquiring = true;
        lastPeriod = period;
        pendingPeriod = -1;
        return false;
    }
    if (period > lastPeriod) {
        pendingPeriod = period;
        return true;
    }
    return pendingPeriod > lastPeriod;
}

void SimCameraPlugin::MakeFrameLocked()
{
    double seconds = WholeMicroseconds(gridOriginSeconds + static_cast<double>(pendingPeriod) / framerate);
    maker->Make(frameCounter++, seconds, BrightnessLocked(), frame);
    haveFrame = true;
    lastPeriod = pendingPeriod;
    truth.Write(frame);
}

void SimCameraPlugin::GetFrames(FrameMap& frames)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured) {
        frames.clear();
        return;
    }
    if (acquiring && pendingPeriod > lastPeriod)
        MakeFrameLocked();
    const std::vector<SimCamera>& cameras = rig->Cameras();
    for (auto it = frames.begin(); it != frames.end();) {
        bool known = std::any_of(cameras.begin(), cameras.end(),
                                 [&](const SimCamera& c) { return c.name == it->first; });
        it = known ? std::next(it) : frames.erase(it);
    }
    for (size_t c = 0; c < cameras.size(); ++c) {
        CameraFrame& entry = frames[cameras[c].name];
        if (haveFrame) {
            entry.blobs = frame.blobs[c];
            entry.timestamp = frame.timestamp;
        } else {
            entry.blobs.clear();
            entry.timestamp = 0.0;
        }
    }
}

void SimCameraPlugin::GetImages(ImageMap& images)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured) {
        images.clear();
        return;
    }
    const std::vector<SimCamera>& cameras = rig->Cameras();
    for (auto it = images.begin(); it != images.end();) {
        bool wanted = false;
        for (size_t c = 0; c < cameras.size(); ++c)
            if (cameras[c].name == it->first && transfer[c] && haveFrame)
                wanted = true;
        it = wanted ? std::next(it) : images.erase(it);
    }
    if (!haveFrame)
        return;
    for (size_t c = 0; c < cameras.size(); ++c) {
        if (!transfer[c])
            continue;
        if (picturesFrame[c] != frame.number) {
            CameraImage& picture = pictures[c];
            SimImageRenderer::Render(frame.blobs[c], rig->Width(), rig->Height(), BrightnessLocked(), picture);
            picture.sourceIndex = static_cast<int32_t>(c);
            picture.frameNumber = frame.number;
            picture.exposureMicroseconds = static_cast<int64_t>(std::llround(exposure * 1e6));
            picture.timestamp = frame.timestamp;
            picturesFrame[c] = frame.number;
        }
        images[cameras[c].name] = pictures[c];
    }
}

void SimCameraPlugin::SetLogger(Poco::Logger& newLogger)
{
    std::lock_guard<std::mutex> guard(lock);
    logger = &newLogger;
}

int64_t SimCameraPlugin::GetImageWidth()
{
    std::lock_guard<std::mutex> guard(lock);
    return configured ? rig->Width() : 0;
}

int64_t SimCameraPlugin::GetImageHeight()
{
    std::lock_guard<std::mutex> guard(lock);
    return configured ? rig->Height() : 0;
}

double SimCameraPlugin::GetModelValue()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured)
        return -1.0;
    return rig->Cameras().front().model.pixelSize * 1e-3;
}

double SimCameraPlugin::GetCameraParameter()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured)
        return -1.0;
    return rig->Cameras().front().model.focalLength;
}

void SimCameraPlugin::SetImageTransfer(const std::string& cameraName, bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured)
        return;
    const std::vector<SimCamera>& cameras = rig->Cameras();
    for (size_t c = 0; c < cameras.size(); ++c)
        if (cameras[c].name == cameraName)
            transfer[c] = on;
}

void SimCameraPlugin::SetImageTransferByIndex(uint64_t cameraIndex, bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    if (configured && cameraIndex < transfer.size())
        transfer[cameraIndex] = on;
}

int SimCameraPlugin::GetCameraCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return configured ? static_cast<int>(rig->Cameras().size()) : 0;
}

int SimCameraPlugin::GetImageSourceCount()
{
    return GetCameraCount();
}

void SimCameraPlugin::GetCameraSets(std::vector<CameraSetRecord>& sets)
{
    std::lock_guard<std::mutex> guard(lock);
    sets.clear();
    if (!configured)
        return;
    CameraSetRecord set;
    std::strncpy(set.name, "sim", sizeof(set.name) - 1);
    set.imageWidth = rig->Width();
    set.imageHeight = rig->Height();
    set.frameRate = static_cast<float>(framerate);
    set.exposure = static_cast<float>(exposure);
    std::vector<int> indices;
    for (size_t c = 0; c < rig->Cameras().size(); ++c)
        indices.push_back(static_cast<int>(c));
    // A set record holds at most kMaxCameras indices; larger rigs are split into several sets.
    for (size_t first = 0; first < indices.size(); first += CameraSetRecord::kMaxCameras) {
        size_t last = std::min(indices.size(), first + CameraSetRecord::kMaxCameras);
        set.SetCameraIndices(std::vector<int>(indices.begin() + first, indices.begin() + last));
        set.setIndex = static_cast<int32_t>(sets.size());
        sets.push_back(set);
    }
}

int SimCameraPlugin::GetCameraSetCount()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured)
        return 0;
    size_t n = rig->Cameras().size();
    return static_cast<int>((n + CameraSetRecord::kMaxCameras - 1) / CameraSetRecord::kMaxCameras);
}

int SimCameraPlugin::GetCameraName(uint64_t cameraIndex, std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured || cameraIndex >= rig->Cameras().size())
        return -1;
    name = rig->Cameras()[cameraIndex].name;
    return 0;
}

double SimCameraPlugin::GetFramerate()
{
    std::lock_guard<std::mutex> guard(lock);
    return framerate;
}

int SimCameraPlugin::SetFramerate(double fps)
{
    std::lock_guard<std::mutex> guard(lock);
    auto match = std::find_if(supportedRates.begin(), supportedRates.end(),
                              [fps](double r) { return std::fabs(r - fps) < 1e-3; });
    if (!configured || match == supportedRates.end())
        return 1;
    if (*match == framerate)
        return 0;
    // Start a new frame grid at the current instant so time stays continuous.
    if (freeRunning) {
        gridOriginSeconds += static_cast<double>(std::max<int64_t>(lastPeriod, 0)) / framerate;
        framerate = *match;
        lastPeriod = 0;
        pendingPeriod = -1;
    } else {
        gridOriginSeconds = SecondsSinceConfigure();
        framerate = *match;
        lastPeriod = 0;
        pendingPeriod = -1;
    }
    return 0;
}

void SimCameraPlugin::GetSupportedFramerates(std::vector<double>& rates)
{
    std::lock_guard<std::mutex> guard(lock);
    rates = supportedRates;
}

float SimCameraPlugin::GetExposure()
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<float>(exposure);
}

int SimCameraPlugin::SetExposure(double value)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured || !(value >= exposureRange.min && value <= exposureRange.max))
        return 1;
    exposure = value;
    return 0;
}

void SimCameraPlugin::GetExposureRange(ExposureRange& range)
{
    std::lock_guard<std::mutex> guard(lock);
    range = exposureRange;
}

} // namespace Kestrix
