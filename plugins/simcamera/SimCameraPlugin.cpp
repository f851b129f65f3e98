/*
 * Simulates a rig of synchronised cameras, pacing its frames by period numbers on a time grid.
 * Configure builds the rig, scene and frame maker; after that HasNewFrame announces a period in
 * pendingPeriod, GetFrames turns it into a frame set and hands out the blobs, and GetImages draws
 * pictures from that same set. GetImages makes no frame itself, so it follows GetFrames in a
 * cycle. Methods ending in Locked expect the caller to hold the mutex, which is not recursive, so
 * a method holding it must not call another that locks.
 */
#include "plugins/simcamera/SimCameraPlugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include <Poco/Logger.h>

#include "plugins/simcamera/SimImageRenderer.h"
#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

// Rounds to the nearest microsecond: one period at 60 Hz is 0.016666... s and becomes 0.016667 s.
double WholeMicroseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

} // namespace

SimCameraPlugin::SimCameraPlugin() : logger(&Poco::Logger::get(kLoggerName)) {}

SimCameraPlugin::~SimCameraPlugin() = default;

// Takes no lock although it reads logger, because Configure calls it with the mutex already held.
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
    // The maker borrows the rig and scene owned by config, so it has to go before config is
    // replaced below or reset in the catch block.
    maker.reset();
    truth = SimTruthWriter();
    acquiring = false;
    haveFrame = false;
    try {
        SimSettings parsed = SimSettings::FromSettings(settings);
        // The file is opened through a local writer before config is touched, so a path that
        // cannot be opened throws while none of the new settings are in place.
        SimTruthWriter newTruth;
        if (!parsed.truthPath.empty() && !newTruth.Open(parsed.truthPath))
            throw SimSettingsError("the ground-truth file \"" + parsed.truthPath + "\" cannot be written");
        config = std::move(parsed);
        // Built from config because parsed has been moved from by now, and the borrowed rig and
        // scene must live as long as the maker.
        maker = std::make_unique<SimFrameMaker>(*config.rig, *config.scene, config.noise);
        truth = std::move(newTruth);
        framerate = config.framerate;
        exposure = config.exposure;
        // Full brightness is reached halfway through the exposure range: 0.001 to 0.009 s gives
        // 0.001 + 0.008 * 0.5 = 0.005 s.
        saturationExposure = config.exposureRange.min + (config.exposureRange.max - config.exposureRange.min) * 0.5;
        size_t cameras = config.rig->Cameras().size();
        transfer.assign(cameras, false);
        pictures.assign(cameras, CameraImage());
        picturesFrame.assign(cameras, -1);
        gridOriginSeconds = 0.0;
        // The first frame set is that of period 1, so no frame carries the timestamp 0.
        lastPeriod = 0;
        pendingPeriod = -1;
        frameCounter = 0;
        configuredAt = Clock::now();
        configured = true;
        logger->information("simulated rig: " + std::to_string(cameras) + " cameras, " +
                            std::to_string(config.scene->MarkerCount()) + " markers, " +
                            (config.freeRunning ? "free-running" : "real-time") + " pacing");
    } catch (const SimSettingsError& e) {
        config = SimSettings();
        LogError(std::string("invalid settings: ") + e.what());
    }
}

double SimCameraPlugin::SecondsSinceConfigure() const
{
    return std::chrono::duration<double>(Clock::now() - configuredAt).count();
}

// A missing configuration outranks the fault schedule. Fault times count on the steady clock from
// the last successful Configure, even when free-running, where simulated time advances by frames
// instead.
int SimCameraPlugin::StatusLocked() const
{
    if (!configured)
        return kCameraInitError;
    return config.faults.StatusAt(SecondsSinceConfigure());
}

// Gates IsReady and HasNewFrame only; during a fault GetFrames and GetImages go on serving the
// last frame set.
bool SimCameraPlugin::DeliveringLocked() const
{
    return configured && !config.notReady && StatusLocked() == kCameraOk;
}

// Rounds down to the period already begun: at 100 Hz with origin 0, 0.057 s is 5.7 periods and
// gives 5.
int64_t SimCameraPlugin::CurrentPeriodLocked() const
{
    return static_cast<int64_t>(std::floor((SecondsSinceConfigure() - gridOriginSeconds) * framerate));
}

// With saturation at 0.005 s, an exposure of 0.0025 s gives 0.5 and anything from 0.005 s up gives
// 1. The lower bound keeps the result from reaching 0.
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
    // Drops a period that was announced but not fetched, so a GetFrames after this repeats the
    // previous set instead of making a new one.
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
    // Leaves acquiring and lastPeriod as they are during a fault, so a rig that was acquiring can
    // announce the current period at the first poll afterwards.
    if (!DeliveringLocked())
        return false;
    if (config.freeRunning) {
        // A new frame at every poll, but asking twice before fetching is still one frame.
        acquiring = true;
        if (pendingPeriod <= lastPeriod)
            pendingPeriod = lastPeriod + 1;
        return true;
    }
    int64_t period = CurrentPeriodLocked();
    // The first poll after a pause only sets the baseline. At 100 Hz, resuming at 0.057 s stores
    // period 5 and answers false; a poll at 0.061 s finds period 6 and answers true.
    if (!acquiring) {
        acquiring = true;
        lastPeriod = period;
        pendingPeriod = -1;
        return false;
    }
    if (period <= lastPeriod)
        return false;
    // A late poll gets the newest period; the ones in between are lost, as with a camera.
    pendingPeriod = period;
    return true;
}

void SimCameraPlugin::MakeFrameLocked()
{
    // The time comes from the announced period, not from the clock at the fetch, so a slow caller
    // still gets times on the grid: period 6 at 100 Hz from origin 0 is 0.06 s.
    double seconds = WholeMicroseconds(gridOriginSeconds + static_cast<double>(pendingPeriod) / framerate);
    maker->Make(frameCounter++, seconds, BrightnessLocked(), frame);
    haveFrame = true;
    // Marks the period as fetched; until HasNewFrame announces a later one, GetFrames repeats this
    // set.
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
    const std::vector<SimCamera>& cameras = config.rig->Cameras();
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    // Entries of known cameras stay and are refilled below.
    for (auto it = frames.begin(); it != frames.end();) {
        bool known = std::any_of(cameras.begin(), cameras.end(),
                                 [&](const SimCamera& c) { return c.name == it->first; });
        it = known ? std::next(it) : frames.erase(it);
    }
    // The blob lists of a frame follow the camera order of the rig, so c indexes both.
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
    const std::vector<SimCamera>& cameras = config.rig->Cameras();
    for (auto it = images.begin(); it != images.end();) {
        bool known = std::any_of(cameras.begin(), cameras.end(),
                                 [&](const SimCamera& c) { return c.name == it->first; });
        it = known ? std::next(it) : images.erase(it);
    }
    // Every camera has an entry, so a reader can walk the map by camera index; only cameras
    // with transfer on have pixels in theirs.
    for (size_t c = 0; c < cameras.size(); ++c) {
        CameraImage& entry = images[cameras[c].name];
        if (!transfer[c] || !haveFrame) {
            // Clears pixels left from a time when transfer was on; an entry without pixels only
            // gets its index and timestamp set.
            if (entry.HasPixels())
                entry = CameraImage();
            entry.sourceIndex = static_cast<int32_t>(c);
            entry.timestamp = -1.0;
            continue;
        }
        // A picture is drawn only when asked for, and once per camera and frame; further calls
        // copy the stored one, even if the exposure has changed in between.
        if (picturesFrame[c] != frame.number) {
            CameraImage& picture = pictures[c];
            SimImageRenderer::Render(frame.blobs[c], config.rig->Width(), config.rig->Height(), BrightnessLocked(),
                                     picture);
            picture.sourceIndex = static_cast<int32_t>(c);
            picture.frameNumber = frame.number;
            picture.exposureMicroseconds = static_cast<int64_t>(std::llround(exposure * 1e6));
            picture.timestamp = frame.timestamp;
            picturesFrame[c] = frame.number;
        }
        entry = pictures[c];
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
    return configured ? config.rig->Width() : 0;
}

int64_t SimCameraPlugin::GetImageHeight()
{
    std::lock_guard<std::mutex> guard(lock);
    return configured ? config.rig->Height() : 0;
}

double SimCameraPlugin::GetModelValue()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured)
        return -1.0;
    // The first camera speaks for the whole rig, which must hold at least one, since front() on an
    // empty vector is undefined. The factor turns millimetres into metres.
    return config.rig->Cameras().front().model.pixelSize * 1e-3;
}

double SimCameraPlugin::GetCameraParameter()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured)
        return -1.0;
    return config.rig->Cameras().front().model.focalLength;
}

void SimCameraPlugin::SetImageTransfer(const std::string& cameraName, bool on)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured)
        return;
    const std::vector<SimCamera>& cameras = config.rig->Cameras();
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
    return configured ? static_cast<int>(config.rig->Cameras().size()) : 0;
}

// Takes no lock of its own, because GetCameraCount does and one thread cannot lock a std::mutex
// twice.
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
    set.imageWidth = config.rig->Width();
    set.imageHeight = config.rig->Height();
    set.frameRate = static_cast<float>(framerate);
    set.exposure = static_cast<float>(exposure);
    std::vector<int> indices;
    for (size_t c = 0; c < config.rig->Cameras().size(); ++c)
        indices.push_back(static_cast<int>(c));
    // A set record holds at most kMaxCameras indices; larger rigs are split into several sets.
    for (size_t first = 0; first < indices.size(); first += CameraSetRecord::kMaxCameras) {
        // The same record is reused, with its indices and set number replaced in each pass. If the
        // limit were 8, ten cameras would be split into 0 to 7 and 8 to 9.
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
    size_t n = config.rig->Cameras().size();
    // Division rounded up, to agree with the number of records GetCameraSets builds: with a limit
    // of 8, ten cameras give (10 + 7) / 8 = 2.
    return static_cast<int>((n + CameraSetRecord::kMaxCameras - 1) / CameraSetRecord::kMaxCameras);
}

int SimCameraPlugin::GetCameraName(uint64_t cameraIndex, std::string& name)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!configured || cameraIndex >= config.rig->Cameras().size())
        return -1;
    name = config.rig->Cameras()[cameraIndex].name;
    return 0;
}

// Answers without a configuration too: 60 at first, and after refused settings the rate that was
// last in force.
double SimCameraPlugin::GetFramerate()
{
    std::lock_guard<std::mutex> guard(lock);
    return framerate;
}

int SimCameraPlugin::SetFramerate(double fps)
{
    std::lock_guard<std::mutex> guard(lock);
    // A request within 0.001 of a listed rate counts as that rate, and the listed value is the one
    // stored: 59.9995 selects 60 if 60 is listed.
    auto match = std::find_if(config.supportedRates.begin(), config.supportedRates.end(),
                              [fps](double r) { return std::fabs(r - fps) < 1e-3; });
    if (!configured || match == config.supportedRates.end())
        return 1;
    // Leaving early keeps the grid and any announced frame when the rate does not change.
    if (*match == framerate)
        return 0;
    // Start a new frame grid at the current instant so time stays continuous.
    if (config.freeRunning) {
        // Simulated time stands at the last frame made. After period 30 at 60 Hz the origin moves
        // on by 0.5 s, so at 100 Hz the next frame, period 1, falls at 0.51 s. The sum needs the
        // old rate, so framerate is changed only afterwards.
        gridOriginSeconds += static_cast<double>(std::max<int64_t>(lastPeriod, 0)) / framerate;
        framerate = *match;
        lastPeriod = 0;
        pendingPeriod = -1;
    } else {
        // The period count restarts at 0 from now, so the next frame set comes one period of the
        // new rate later.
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
    rates = config.supportedRates;
}

float SimCameraPlugin::GetExposure()
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<float>(exposure);
}

int SimCameraPlugin::SetExposure(double value)
{
    std::lock_guard<std::mutex> guard(lock);
    // The range test is negated so that NaN, which fails both comparisons, is refused; both ends
    // of the range are accepted.
    if (!configured || !(value >= config.exposureRange.min && value <= config.exposureRange.max))
        return 1;
    exposure = value;
    return 0;
}

void SimCameraPlugin::GetExposureRange(ExposureRange& range)
{
    std::lock_guard<std::mutex> guard(lock);
    range = config.exposureRange;
}

} // namespace Kestrix
