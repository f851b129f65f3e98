/*
 * Runs the camera tracking engine: a loop polls the camera plug-in, has a detector turn a new
 * frame set into points, passes those to the target tracker or the model trainer, and hands the
 * resulting record to the listeners. One call of Run is one pass, and it ends in Sleep, which
 * paces the next one. Client calls change state and settings under processLock, which Run holds
 * while it works; published records, listeners and image flags are under dataLock. Where both are
 * needed, processLock is taken first, and modelLock also nests inside it. State changes are queued
 * as notices, so that listeners hear of them from the loop and not from a client's call.
 */
#include "core/TrackerProcess.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <thread>

#include "acquisition/ICameraPlugin.h"
#include "acquisition/PointDetector.h"
#include "acquisition/SettingsStore.h"
#include "core/CalibrationCapture.h"
#include "core/Clock.h"
#include "core/ModelTrainer.h"
#include "core/TargetTracker.h"
#include "core/Thread.h"
#include "service/ModelStore.h"
#include "service/TrackerListener.h"

using Kestrix::SettingsStore;

namespace {

// Seconds without a raw-image fetch after which image transfer is switched off.
constexpr double kImageTransferTimeout = 4.0;
// Microseconds over which the frame rate is averaged.
constexpr double kFpsWindowMicroseconds = 4000000.0;
// Maximum blob count of the modes without recognition.
constexpr unsigned kUnlimitedBlobs = 100000;
// The loop's pace while working: a poll every millisecond; every 50 us (about 100 us with the
// kernel's timer slack) from a millisecond before the next frame set is due; and from 0.2 ms
// before it until 0.5 ms after, polls without sleeping, 5 us apart. A sleeping thread wakes
// tens of microseconds late on an idle processor, hundreds under a hypervisor, and a frame
// set then waited that long; the polls cost about 1 % of a core at 120 fps, nothing when
// paused, and end half a millisecond after a frame set that did not come.
constexpr double kPollSeconds = 1e-3;
constexpr double kFinePollSeconds = 50e-6;
constexpr double kFinePollLeadSeconds = 1e-3;
constexpr double kSpinLeadSeconds = 200e-6;
constexpr double kSpinAfterSeconds = 500e-6;
constexpr double kSpinStepSeconds = 5e-6;
// The loop thread's time slice: the shortest the kernel grants, as its polls are.
constexpr std::uint64_t kLoopSliceNanoseconds = 100000;

void SleepMilliseconds(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

TrackerProcess::TrackerProcess(const std::string& path, Kestrix::ICameraPlugin* cameraPlugin, int initialState)
    : plugin(cameraPlugin), detectorPath(path), state(initialState)
{
    if (plugin) {
        // No listener can be registered yet, so the error is queued and goes out at the start of
        // the first Run pass.
        if (!plugin->IsReady() && state != Error) {
            state = Error;
            pendingNotices.push_back(Error);
        }
        plugin->Pause();
    }
    ReadSettings();
}

TrackerProcess::~TrackerProcess()
{
    // The owner normally stopped and joined the loop already; an owner that did not must not
    // free the engine under a running iteration.
    Stop();
    TimedJoin(1000);
    DestroyDetector();
    targetTracker.reset();
    trainer.reset();
}

Kestrix::ModelStore& TrackerProcess::Store()
{
    return Kestrix::ModelStore::Instance();
}

// Loads the stored settings over the built-in defaults and pushes frame rate and exposure to the
// plug-in. Locals are seeded with the value in force before a getter gets them, so a getter that
// writes nothing changes nothing. Callers other than the constructor hold processLock, because the
// members written here are used by the loop.
void TrackerProcess::ReadSettings()
{
    const SettingsStore& settings = SettingsStore::Instance();
    std::uint32_t unsignedValue = modelpointsToMatch;
    settings.GetModelpointsToMatch(unsignedValue);
    modelpointsToMatch = unsignedValue;
    unsignedValue = maximumBlobs;
    settings.GetMaximumBlobs(unsignedValue);
    maximumBlobs = unsignedValue;
    settings.GetBlobDetectionMethod(blobDetectionMethod);

    const std::int64_t imageHeight = plugin ? plugin->GetImageHeight() : 0;
    // Both setups are rebuilt from the image height first, so a stored value replaces a fresh
    // default and not the result of an earlier call. The same stored epipolar error and link
    // distance go into both setups; the remaining parameters keep their tracking and training
    // differences.
    trackingSetup = TrackingDetectorSetup(imageHeight);
    trainingSetup = TrainingDetectorSetup(imageHeight);
    for (DetectorSetup* setup : {&trackingSetup, &trainingSetup}) {
        // The defaults are floats, as the settings file's values.
        float epipolarError = static_cast<float>(setup->stereo.epipolarError);
        settings.GetStereoEpiError(epipolarError);
        setup->stereo.epipolarError = epipolarError;
        float distance = static_cast<float>(setup->link.distance);
        settings.GetFrameToFrameDistance(distance);
        setup->link.distance = distance;
    }

    double filter = positionFilter;
    settings.GetPositionFilter(filter);
    positionFilter = filter;
    filter = orientationFilter;
    settings.GetOrientationFilter(filter);
    orientationFilter = filter;

    if (!plugin)
        return;
    float frameRate = 30.0f;
    settings.GetTriggerFrequency(frameRate);
    plugin->SetFramerate(static_cast<double>(frameRate));

    Kestrix::ExposureRange range;
    plugin->GetExposureRange(range);
    const float minimum = static_cast<float>(range.min);
    const float maximum = static_cast<float>(range.max);
    // Without a stored exposure the middle of the camera's range is used: a range of 10 to 30
    // gives 10 + 20 * 0.5 = 20.
    float exposure = minimum + (maximum - minimum) * 0.5f;
    settings.GetExposure(exposure);
    plugin->SetExposure(static_cast<double>(exposure));
}

TrackerProcess::DetectorSetup TrackerProcess::TrackingDetectorSetup(std::int64_t imageHeight)
{
    // An image height of 480 gives 0.0085 * 480 = 4.08; without a plug-in the height is 0 and the
    // fixed 4.0 applies. The blob limit is left out here, as ConfigureDetector fills it in.
    DetectorSetup setup;
    // A row band of 0.85 % of the image height.
    const float epipolarError = imageHeight > 0 ? static_cast<float>(0.0085 * static_cast<double>(imageHeight)) : 4.0f;
    setup.stereo = {epipolarError, 1.6e-5, 0.01, 12.5};
    setup.link = {1, 0.004f, 0.1};
    setup.clusterFilter = false;
    return setup;
}

TrackerProcess::DetectorSetup TrackerProcess::TrainingDetectorSetup(std::int64_t imageHeight)
{
    // An image height of 480 gives 2.04. With an unknown height the fallback is the same 4.0 as
    // for tracking, so the band is halved just when the height is known.
    DetectorSetup setup;
    // Half the tracking band, and links only between points that have hardly moved.
    const float epipolarError =
        imageHeight > 0 ? static_cast<float>(0.00425 * static_cast<double>(imageHeight)) : 4.0f;
    setup.stereo = {epipolarError, 1.6e-5, 0.01, 12.5};
    setup.link = {1, 0.004f, 0.7};
    setup.clusterFilter = true;
    return setup;
}

void TrackerProcess::ApplyDetectorSetup(PointDetector& detector, const DetectorSetup& setup, int blobDetectionMethod)
{
    detector.SetStereoParameters(setup.stereo);
    detector.SetFrameLinkParameters(setup.link);
    detector.clusterFilter = setup.clusterFilter;
    // The limit is unsigned but the detector takes an int: capping it first turns 4000000000 into
    // 2147483647 instead of a negative number.
    detector.SetMaximumBlobs(static_cast<int>(std::min<unsigned>(setup.maximumBlobs, 0x7fffffff)));
    detector.SetBlobDetectionMethod(blobDetectionMethod);
}

void TrackerProcess::ConfigureDetector(const DetectorSetup& setup, unsigned maximumBlobCount)
{
    // Works on a copy, so the limit chosen for the current mode does not stick to the stored
    // setup. The detector must exist.
    DetectorSetup limited = setup;
    limited.maximumBlobs = maximumBlobCount;
    ApplyDetectorSetup(*detector, limited, blobDetectionMethod);
}

void TrackerProcess::DestroyDetector()
{
    // Does nothing when there is no detector, so error paths and the destructor may call it
    // without checking.
    if (!detector)
        return;
    detector->Shutdown();
    detector.reset();
}

// Brings detector, tracker or trainer in line with the current state, and returns true when that
// worked. The caller must hold processLock; it is not taken here because the callers already have
// it and a std::mutex cannot be locked twice by one thread. On failure the state is either set to
// Error, with a notice, or left alone when the cameras are merely disconnected, which Run then
// turns into CameraWait.
bool TrackerProcess::Init()
{
    if (!plugin) {
        if (state != Error)
            QueueState(Error);
        return false;
    }
    if (detector) {
        plugin->Idle();
        const int status = plugin->GetStatus();
        // A disconnection keeps the detector for the cameras' return. Another bad status releases
        // the cameras and drops the detector, and the code below then builds a new one in the same
        // call.
        if (status == Kestrix::kCameraDisconnected)
            return false;
        if (status != Kestrix::kCameraOk) {
            plugin->ReleaseCameras();
            DestroyDetector();
        }
    }
    // A detector whose own Init failed during a camera wait has no cameras: build it again now
    // that the plug-in is healthy, or it would stay blind.
    if (detector && detector->Cameras().empty() && plugin->GetCameraCount() > 0)
        DestroyDetector();
    if (!detector) {
        std::cout << "Initializing detector with path " << detectorPath << std::endl;
        detector = std::make_unique<PointDetector>(detectorPath, plugin);
        detector->frameLinking = true;
        std::cout << "Initialize cameras" << std::endl;
        if (!detector->Init("otracker", false)) {
            // The detector stays although its Init failed: Run looks at the camera status just
            // while a detector exists, so dropping it here would keep the state from reaching
            // CameraWait.
            if (plugin->GetStatus() == Kestrix::kCameraDisconnected)
                return false;
            DestroyDetector();
            QueueState(Error);
            return false;
        }
    }
    // Points found in the previous state must not be linked to or published with the first frame
    // of the new one.
    detector->ClearPoints();

    switch (state) {
    case Paused:
        plugin->Pause();
        break;
    case Tracking:
    case Training: {
        // Held while the tracker or trainer is set up. SaveTrainerModel passes the same mutex to
        // the trainer while holding processLock, so the order processLock, then modelLock must be
        // kept.
        std::lock_guard<std::mutex> lock(modelLock);
        if (!plugin->IsReady()) {
            if (plugin->GetStatus() != Kestrix::kCameraDisconnected) {
                DestroyDetector();
                QueueState(Error);
            }
            return false;
        }
        ReadSettings();
        // The old tracker goes in both modes, but an old trainer stays until the next training
        // replaces it. That is why a model can still be saved after the state has left Training.
        targetTracker.reset();
        if (state == Tracking) {
            targetTracker = std::make_unique<TargetTracker>();
            // The new tracker knows nothing of earlier client calls, so filters, switches and
            // match count are handed over again from the members, which outlive it.
            targetTracker->Init(positionFilter, orientationFilter, tremorParameters);
            targetTracker->EnableTremorFilter(tremorFilterEnabled);
            targetTracker->EnableFiltering(filteringEnabled);
            targetTracker->SetModelpointsToMatch(static_cast<int>(modelpointsToMatch));
            ConfigureDetector(trackingSetup, maximumBlobs);
        } else {
            trainer = std::make_unique<ModelTrainer>();
            trainer->Init();
            ConfigureDetector(trainingSetup, maximumBlobs);
        }
        break;
    }
    default:
        ReadSettings();
        // The modes without recognition use the tracking setup but not the configured blob limit,
        // so that the points shown are not cut off by it.
        ConfigureDetector(trackingSetup, kUnlimitedBlobs);
        break;
    }
    // Restarts the average, so that time spent in another state or in building the detector does
    // not lower the measured rate.
    fpsTimer.Start();
    frameCount = 0;
    return true;
}

void TrackerProcess::Reinit()
{
    std::lock_guard<std::mutex> lock(processLock);
    Init();
}

void TrackerProcess::SetState(int newState)
{
    std::lock_guard<std::mutex> lock(processLock);
    SetStateLocked(newState);
}

// Changes the state with processLock already held, as Sleep needs when it leaves CameraWait.
// Asking for the current state does nothing; rebuilding the engine within a state is Reinit's job.
void TrackerProcess::SetStateLocked(int newState)
{
    if (newState == state)
        return;
    const int oldState = state;
    // Set before Init, which chooses what to build by the state.
    state = newState;
    Init();
    // Compares the state after Init and not newState, because Init may have moved it to Error.
    if (state != oldState)
        pendingNotices.push_back(state);
}

// Records a state and its notice without running Init. Init itself uses it to report failures,
// where SetStateLocked would call Init again. The caller holds processLock.
void TrackerProcess::QueueState(int newState)
{
    if (newState == state)
        return;
    state = newState;
    pendingNotices.push_back(newState);
}

void TrackerProcess::AddListener(TrackerListener* listener)
{
    std::lock_guard<std::mutex> lock(dataLock);
    listeners.push_back(listener);
}

// Delivery holds dataLock while it calls the listeners, so once this returns the listener is no
// longer being called and may be destroyed. For the same reason it must not be called from inside
// a listener's callback, which would wait for a lock its own thread holds. A listener added twice
// is removed completely.
void TrackerProcess::RemoveListener(TrackerListener* listener)
{
    std::lock_guard<std::mutex> lock(dataLock);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

void TrackerProcess::GetTrackerData(Kestrix::TrackerData& out)
{
    std::lock_guard<std::mutex> lock(dataLock);
    out = trackerData;
}

// Gives a client the latest images at most once per record and returns false when it already has
// them. A refused request still counts as interest: it renews the time from which Run measures the
// image timeout.
bool TrackerProcess::GetRawImages(SharedImages& shared, std::intptr_t clientKey)
{
    std::lock_guard<std::mutex> lock(dataLock);
    imageRequestTime = Mox::NowSeconds();
    imageTransferArmed = true;
    // A client seen for the first time starts with imagesFresh, so it gets the images of the last
    // record at once if there has been one. For a known key emplace changes nothing and returns
    // the existing flag.
    auto entry = clientImageFlags.emplace(clientKey, imagesFresh).first;
    if (!entry->second || !plugin)
        return false;

    shared.width = static_cast<int>(plugin->GetImageWidth());
    shared.height = static_cast<int>(plugin->GetImageHeight());
    shared.images.clear();
    // Cameras without an image are skipped, so a position in the result equals the camera index
    // just when no earlier camera lacks one. Pointers are shared and pixels are not copied, which
    // keeps dataLock short.
    for (const auto& image : cameraImages) {
        if (image)
            shared.images.push_back(image);
    }
    entry->second = false;
    return true;
}

bool TrackerProcess::GetRawImages(Kestrix::RawImageSet& imageSet, std::intptr_t clientKey)
{
    SharedImages shared;
    if (!GetRawImages(shared, clientKey))
        return false;
    // The pixels are copied after the inner call has released dataLock, so a slow copy does not
    // hold up the loop's delivery. The shared pointers keep the images alive meanwhile.
    CopyRawImages(shared, imageSet);
    return true;
}

void TrackerProcess::CopyRawImages(const SharedImages& shared, Kestrix::RawImageSet& imageSet)
{
    const size_t count = shared.images.size();
    // Buffers are allocated again when size or number changed; a client that passes the same set
    // in repeatedly reuses its memory.
    if (imageSet.width != shared.width || imageSet.height != shared.height || imageSet.buffers.size() != count) {
        imageSet.width = shared.width;
        imageSet.height = shared.height;
        imageSet.buffers.assign(count, std::vector<std::uint8_t>(static_cast<size_t>(shared.width) * shared.height));
    }
    for (size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t>& buffer = imageSet.buffers[i];
        const CameraImage& image = *shared.images[i];
        // An image may hold fewer pixels than the buffer: with 307200 bytes of buffer and 300000
        // pixels, the last 7200 bytes are zeroed, so nothing of an earlier frame shows through. A
        // larger image is cut off.
        const size_t available = std::min(buffer.size(), image.PixelCount());
        std::copy_n(image.Pixels(), available, buffer.begin());
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(available), buffer.end(), 0);
    }
}

bool TrackerProcess::SetExposure(float exposure)
{
    std::lock_guard<std::mutex> lock(processLock);
    if (!plugin)
        return false;
    // A refused value must not end up in the settings file, where the next start would apply it.
    if (plugin->SetExposure(static_cast<double>(exposure)) != 0)
        return false;
    // ReadSettings applies the stored exposure whenever it runs, so a value not stored here would
    // be undone by the next re-initialisation.
    SettingsStore::Instance().SetExposure(exposure);
    return true;
}

float TrackerProcess::GetExposure()
{
    // No processLock: the plug-in's getters are thread-safe, and a request waiting out the
    // loop's step here would hold the tracker interface, and with it every other request.
    return plugin ? plugin->GetExposure() : 32.0f;
}

void TrackerProcess::EnableImageTransfer(int cameraIndex, bool on)
{
    std::lock_guard<std::mutex> lock(processLock);
    // Starts the timeout anew, so a transfer just switched on is not ended by Run because of an
    // old request time.
    imageRequestTime = Mox::NowSeconds();
    if (!plugin)
        return;
    plugin->SetImageTransferByIndex(static_cast<std::uint64_t>(cameraIndex), on);
    // Run switches transfers off after the timeout just while this flag is set; without it, a
    // client that vanished would leave the transfer on. Switching one camera off leaves the flag,
    // as others may still be transferring.
    if (on)
        imageTransferArmed = true;
}

void TrackerProcess::EnableImageTransferByName(int cameraIndex, bool on)
{
    std::lock_guard<std::mutex> lock(processLock);
    imageRequestTime = Mox::NowSeconds();
    if (!plugin)
        return;
    // Resolves the index through GetCameraName, the same numbering by which UpdateImages orders
    // the images that clients receive.
    std::string name;
    plugin->GetCameraName(static_cast<std::uint64_t>(cameraIndex), name);
    plugin->SetImageTransfer(name, on);
    if (on)
        imageTransferArmed = true;
}

void TrackerProcess::SetPositionFilter(double value)
{
    std::lock_guard<std::mutex> lock(processLock);
    positionFilter = value;
    SettingsStore::Instance().SetPositionFilter(value);  // a re-initialisation reads it back
    // Without a tracker the value waits in the member and the settings, and Init gives it to the
    // next tracker.
    if (targetTracker)
        targetTracker->SetPositionFilter(value);
}

void TrackerProcess::SetOrientationFilter(double value)
{
    std::lock_guard<std::mutex> lock(processLock);
    orientationFilter = value;
    SettingsStore::Instance().SetOrientationFilter(value);
    if (targetTracker)
        targetTracker->SetOrientationFilter(value);
}

void TrackerProcess::EnableFiltering()
{
    std::lock_guard<std::mutex> lock(processLock);
    // Unlike the filter strengths, this switch is not written to the settings; the member alone
    // carries it over to the next tracker that Init creates.
    filteringEnabled = true;
    if (targetTracker)
        targetTracker->EnableFiltering(true);
}

void TrackerProcess::DisableFiltering()
{
    std::lock_guard<std::mutex> lock(processLock);
    filteringEnabled = false;
    if (targetTracker)
        targetTracker->EnableFiltering(false);
}

void TrackerProcess::EnableTremorFilter()
{
    std::lock_guard<std::mutex> lock(processLock);
    tremorFilterEnabled = true;
    if (targetTracker)
        targetTracker->EnableTremorFilter(true);
}

void TrackerProcess::DisableTremorFilter()
{
    std::lock_guard<std::mutex> lock(processLock);
    tremorFilterEnabled = false;
    if (targetTracker)
        targetTracker->EnableTremorFilter(false);
}

void TrackerProcess::GetTrackingSettings(Kestrix::TrackingSettings& out)
{
    // The values in force are filled in first and then overwritten by the stored ones, so a
    // setting the store does not supply still has a usable value.
    out.blobDetectionMethod = blobDetectionMethod;
    out.maximumMismatch = 0.003f;
    out.stereoEpiError = static_cast<float>(trackingSetup.stereo.epipolarError);
    out.frameToFrameDistance = static_cast<float>(trackingSetup.link.distance);
    out.modelpointsToMatch = modelpointsToMatch;
    out.maximumBlobs = maximumBlobs;
    const SettingsStore& settings = SettingsStore::Instance();
    std::uint32_t value = out.modelpointsToMatch;
    settings.GetModelpointsToMatch(value);
    out.modelpointsToMatch = value;
    value = out.maximumBlobs;
    settings.GetMaximumBlobs(value);
    out.maximumBlobs = value;
    settings.GetBlobDetectionMethod(out.blobDetectionMethod);
    settings.GetStereoEpiError(out.stereoEpiError);
    settings.GetFrameToFrameDistance(out.frameToFrameDistance);
    settings.GetMaximumMismatch(out.maximumMismatch);
}

void TrackerProcess::SetTrackingSettings(const Kestrix::TrackingSettings& in)
{
    SettingsStore& settings = SettingsStore::Instance();
    settings.SetBlobDetectionMethod(in.blobDetectionMethod);
    settings.SetStereoEpiError(in.stereoEpiError);
    settings.SetFrameToFrameDistance(in.frameToFrameDistance);
    settings.SetMaximumMismatch(in.maximumMismatch);
    settings.SetModelpointsToMatch(in.modelpointsToMatch);
    settings.SetMaximumBlobs(in.maximumBlobs);
    {
        std::lock_guard<std::mutex> lock(processLock);
        // Needed besides Reinit, because Init does not read the settings in the Paused state;
        // without this the members would stay old until tracking starts.
        ReadSettings();
    }
    Reinit();
}

bool TrackerProcess::GetTrainingData(Kestrix::TrainingData& out)
{
    // processLock keeps the trainer from being replaced and is taken before dataLock, the order
    // Run uses as well. Reversing the two could deadlock with a delivery.
    std::lock_guard<std::mutex> process(processLock);
    if (!trainer)
        return false;
    std::lock_guard<std::mutex> data(dataLock);
    out = trainingData;
    return true;
}

bool TrackerProcess::SaveTrainerModel(const std::string& name)
{
    std::lock_guard<std::mutex> lock(processLock);
    if (!trainer)
        return false;
    // Runs under processLock, so the loop makes no step until the save has finished.
    return trainer->Save(name, Store(), modelLock);
}

void TrackerProcess::GetReference(Kestrix::Matrix4x4f& out)
{
    std::lock_guard<std::mutex> lock(processLock);
    if (detector)
        detector->GetReference(out);
}

void TrackerProcess::SetReferenceAbsolute(const Kestrix::Matrix4x4f& reference)
{
    std::lock_guard<std::mutex> lock(processLock);
    if (detector)
        detector->SetReferenceAbsolute(reference);
}

void TrackerProcess::SetReferenceRelative(const Kestrix::Matrix4x4f& transformation)
{
    std::lock_guard<std::mutex> lock(processLock);
    if (detector)
        detector->SetReferenceRelative(transformation);
}

void TrackerProcess::SetDefaultReference()
{
    std::lock_guard<std::mutex> lock(processLock);
    if (detector)
        detector->ResetReference();
}

void TrackerProcess::ReloadReference()
{
    std::lock_guard<std::mutex> lock(processLock);
    // Reads the calibrations into the existing detector, whereas ReloadCalibration drops the
    // detector and lets Init build a new one.
    if (detector)
        detector->LoadCalibrations();
    Init();
}

void TrackerProcess::ReloadCalibration()
{
    std::lock_guard<std::mutex> lock(processLock);
    DestroyDetector();
    Init();
}

bool TrackerProcess::RestoreDefaultCalibration(std::string* error)
{
    std::lock_guard<std::mutex> lock(processLock);
    bool restored = true;
    if (detector) {
        restored = detector->RestoreFactoryCalibrations(error);
        // Loaded again even after a failed restore, so the detector works with what is stored now
        // and not with what it held before.
        detector->LoadCalibrations();
    }
    Init();
    return restored;
}

std::vector<Kestrix::Matrix4x4f> TrackerProcess::GetCameraPoses()
{
    std::lock_guard<std::mutex> lock(processLock);
    std::vector<Kestrix::Matrix4x4f> poses;
    if (!detector)
        return poses;
    for (const auto& camera : detector->Cameras()) {
        // The camera model keeps its pose column by column; clients see it row by row.
        Kestrix::Matrix4x4f pose{};
        // Swaps the index order: the x translation, row 0 of column 3, is read from element 12 and
        // written to element 3.
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column)
                pose[static_cast<size_t>(row * 4 + column)] = camera->model.worldFromCamera[column * 4 + row];
        poses.push_back(pose);
    }
    return poses;
}

bool TrackerProcess::SetCameraPoses(const std::vector<Kestrix::Matrix4x4f>& poses, std::string* saveError)
{
    std::lock_guard<std::mutex> lock(processLock);
    const bool set = detector && detector->SetCameraPoses(poses, saveError);
    // Runs whether or not the poses were accepted, and clears points that were computed with the
    // old poses.
    Init();
    return set;
}

void TrackerProcess::GetCameraSets(std::vector<Kestrix::CameraSet>& sets)
{
    std::lock_guard<std::mutex> lock(processLock);
    sets.clear();
    if (!plugin)
        return;
    std::vector<Kestrix::CameraSetRecord> records;
    plugin->GetCameraSets(records);
    for (const Kestrix::CameraSetRecord& record : records) {
        Kestrix::CameraSet set;
        // The name is a fixed-size array that may be filled to the end without a terminator, so
        // its length is bounded by the array.
        set.name.assign(record.name, strnlen(record.name, sizeof(record.name)));
        set.cameraIndices = record.CameraIndices();
        sets.push_back(std::move(set));
    }
}

void TrackerProcess::SetCalibrationCapture(std::shared_ptr<CalibrationCapture> capture)
{
    // The loop uses the pointer under the same lock, so after this returns it no longer feeds the
    // previous capture. A null pointer ends the feeding.
    std::lock_guard<std::mutex> lock(processLock);
    calibrationCapture = std::move(capture);
}

// Passes on the blobs of the frame just processed, with one list per camera in the detector's
// order, empty for a camera that saw nothing. It must follow the detection step, which Run's order
// ensures.
void TrackerProcess::FeedCapture()
{
    if (!calibrationCapture || !detector)
        return;
    std::vector<std::vector<std::array<float, 2>>> blobs;
    for (const auto& camera : detector->Cameras())
        blobs.push_back(camera->blobPositions);
    calibrationCapture->AddFrame(detector->FrameTimestamp(), blobs);
}

// Called from the loop with processLock held, and takes dataLock for the calls. A listener must
// therefore not call back into methods that take either lock.
void TrackerProcess::DeliverNotice(int notice)
{
    std::lock_guard<std::mutex> lock(dataLock);
    for (TrackerListener* listener : listeners)
        listener->OnStateNotice(notice);
}

// Completes a record of any of the three kinds; the caller holds dataLock and has called
// FetchImages. Raising the flags of the known clients lets them fetch the new images once.
int TrackerProcess::FinishRecord()
{
    UpdateImages();
    imagesFresh = true;
    for (auto& flag : clientImageFlags)
        flag.second = true;
    // The number runs from 0 to 31 and then starts at 0 again. The three kinds of record share the
    // counter, so it continues across a change of mode.
    seqCounter = (seqCounter + 1) % 32;
    return seqCounter;
}

void TrackerProcess::DeliverTrackerData()
{
    // Fetched before dataLock is taken, so that clients reading data do not wait for the plug-in
    // to hand over the images.
    FetchImages();
    std::lock_guard<std::mutex> lock(dataLock);
    trackerData.targetPoses.clear();
    trackerData.points.clear();
    trackerData.extraData.clear();
    if (targetTracker) {
        // The tracker's targets are resolved against the points of the same detection, so this
        // must come before the detector processes another frame.
        if (detector)
            trackerData.targetPoses = targetTracker->TargetPoses(detector->Points());
        trackerData.points = targetTracker->FreePoints();
        trackerData.timestamp = targetTracker->FrameTime();
        if (extDataEnabled)
            trackerData.extraData = targetTracker->ExtraData();
    }
    trackerData.seqnumber = FinishRecord();
    for (TrackerListener* listener : listeners)
        listener->OnTrackerData(trackerData);
}

void TrackerProcess::DeliverCameraPoints()
{
    FetchImages();
    std::lock_guard<std::mutex> lock(dataLock);
    cameraPoints.cameras.clear();
    if (detector) {
        // A negative camera count would become a huge size, hence the max. The list follows the
        // plug-in's count, while the loop below also stops at the detector's; cameras beyond that
        // keep an empty list.
        cameraPoints.cameras.resize(static_cast<size_t>(std::max(0, plugin->GetCameraCount())));
        cameraPoints.timestamp = detector->FrameTimestamp();
        const auto& cameras = detector->Cameras();
        for (size_t i = 0; i < cameraPoints.cameras.size() && i < cameras.size(); ++i) {
            for (const auto& position : cameras[i]->blobPositions)
                cameraPoints.cameras[i].push_back({position[0], position[1]});
        }
    }
    cameraPoints.points.clear();
    if (detector) {
        for (const Point3D& point : detector->Points())
            cameraPoints.points.push_back({point.position, point.id, static_cast<double>(point.epipolarDistance)});
    }
    cameraPoints.seqnumber = FinishRecord();
    for (TrackerListener* listener : listeners)
        listener->OnCameraPoints(cameraPoints);
}

void TrackerProcess::DeliverTrainingData()
{
    FetchImages();
    std::lock_guard<std::mutex> lock(dataLock);
    // Clears the records of the other modes, so that GetTrackerData does not return the last
    // tracked poses while a model is being trained.
    trackerData.targetPoses.clear();
    trackerData.points.clear();
    trackerData.extraData.clear();
    cameraPoints.cameras.clear();
    trainer->FillRecord(trainingData);
    trainingData.seqnumber = FinishRecord();
    for (TrackerListener* listener : listeners)
        listener->OnTrainingData(trainingData);
}

// Fills a buffer that the loop thread alone uses, which is why no dataLock is needed here. Its
// callers run with a detector present, and that implies a plug-in.
void TrackerProcess::FetchImages()
{
    fetchedImages.clear();
    plugin->GetImages(fetchedImages);
}

// Turns the plug-in's images, keyed by camera name, into a list ordered by camera index. It moves
// the pixels out of fetchedImages, so a fetch serves one record. The caller holds dataLock.
void TrackerProcess::UpdateImages()
{
    Kestrix::ImageMap& images = fetchedImages;
    if (images.size() != cameraImages.size()) {
        cameraImages.clear();
        cameraImages.resize(images.size());
    }
    for (size_t i = 0; i < images.size(); ++i) {
        std::string name;
        plugin->GetCameraName(static_cast<std::uint64_t>(i), name);
        auto found = images.find(name);
        if (found != images.end() && found->second.PixelCount() > 0) {
            // A new object per frame instead of overwriting the old one: a client may still be
            // copying the previous image through its shared pointer.
            cameraImages[i] = std::make_shared<const CameraImage>(std::move(found->second));
        } else {
            // Without this a camera that delivered nothing would go on showing its previous image.
            cameraImages[i].reset();
        }
    }
}

void TrackerProcess::MeasureFps()
{
    ++frameCount;
    const double elapsed = fpsTimer.Elapsed();
    if (elapsed > kFpsWindowMicroseconds) {
        // Elapsed time is in microseconds: 481 frames in 4008333 us give 120 fps.
        const double fps = frameCount * 1000000.0 / elapsed;
        measuredFps = fps;
        fpsTimer.Start();
        frameCount = 0;
        std::printf("Measured fps: %f\n", fps);
        std::fflush(stdout);
    }
}

// Makes one pass: notices, camera health, one step of the current mode, image timeout, then the
// pause. The inner block releases processLock before Sleep, so that waiting clients get their turn
// between passes.
void TrackerProcess::Run()
{
    {
        std::unique_lock<std::mutex> lock(processLock);
        // Notices go out before the step, so listeners learn of a new state before they get its
        // first record.
        while (!pendingNotices.empty()) {
            const int notice = pendingNotices.front();
            pendingNotices.pop_front();
            DeliverNotice(notice);
        }

        if (detector) {
            const int status = plugin->GetStatus();
            // A disconnection is survivable and keeps the detector; other faults destroy it and
            // end in Error. While already waiting, both a good status and a continued
            // disconnection are left to Sleep, which decides when the wait is over.
            if (state != CameraWait) {
                if (status == Kestrix::kCameraDisconnected) {
                    state = CameraWait;
                    pendingNotices.push_back(CameraWait);
                } else if (status != Kestrix::kCameraOk) {
                    DestroyDetector();
                    QueueState(Error);
                }
            } else if (status != Kestrix::kCameraOk && status != Kestrix::kCameraDisconnected) {
                DestroyDetector();
                QueueState(Error);
            }
        }

        switch (state) {
        case Training:
            if (!trainer)
                return;
            // As in tracking, only a new frame set is a frame: an empty poll would age nothing
            // and count as a lost pose.
            if (detector && plugin->HasNewFrame()) {
                NoteFrame();
                try {
                    trainer->Step(*detector);
                } catch (const std::exception& e) {
                    // A failed refinement costs this frame only; escaping, it would end the loop.
                    std::cerr << "Model training step failed: " << e.what() << std::endl;
                    // Leaves the switch without a record, but still passes through the image
                    // timeout and Sleep.
                    break;
                }
                DeliverTrainingData();
                MeasureFps();
                FeedCapture();
            }
            break;
        case Tracking:
            if (!targetTracker)
                return;
            // Only a new frame set makes a record: stepping on an empty poll would count a
            // frame, report every target as lost and restart its filters.
            if (detector && plugin->HasNewFrame()) {
                // Noted before the step, so that the next due time counts from when the frame was
                // seen and not from the end of its processing.
                NoteFrame();
                // Handed over with each frame, so a rate changed while tracking takes effect
                // without a new tracker.
                targetTracker->SetFrameRate(plugin->GetFramerate());
                targetTracker->Step(*detector);
                DeliverTrackerData();
                MeasureFps();
                FeedCapture();
            }
            break;
        case PointsOnly:
            if (!detector)
                return;
            if (plugin->HasNewFrame()) {
                NoteFrame();
                // The whole detection, not only the blobs: the record carries the markers too.
                detector->Process({});
                DeliverCameraPoints();
                MeasureFps();
                FeedCapture();
            }
            break;
        default:
            break;
        }

        // Training and PointsOnly are exempt, so their transfers stay on without fetches.
        // Elsewhere, with the last request at 10.0 s, the first pass after 14.0 s switches the
        // sources off, and clearing the flag keeps later passes from repeating it.
        if (imageTransferArmed && state != Training && state != PointsOnly && plugin &&
            Mox::NowSeconds() - imageRequestTime > kImageTransferTimeout) {
            const int sources = plugin->GetImageSourceCount();
            for (int i = 0; i < sources; ++i)
                plugin->SetImageTransferByIndex(static_cast<std::uint64_t>(i), false);
            imageTransferArmed = false;
        }
    }
    Sleep();
}

void TrackerProcess::Sleep()
{
    switch (state) {
    case Paused: {
        {
            // Taken for the plug-in call and released before the sleep, so a client's request does
            // not have to wait out the 10 ms.
            std::lock_guard<std::mutex> lock(processLock);
            if (detector)
                plugin->Idle();
        }
        SleepMilliseconds(10);
        break;
    }
    case CameraWait: {
        {
            // One lock for the check and the change, so that a state a client set meanwhile
            // is not overwritten.
            std::lock_guard<std::mutex> lock(processLock);
            if (state == CameraWait && detector && !plugin->IsWaiting()) {
                // The engine returns to Paused and not to the state it had before the
                // disconnection; a client must start tracking again. CameraRecovered is delivered
                // at once, while the queued state notice follows on the next pass.
                SetStateLocked(Paused);
                plugin->Idle();
                DeliverNotice(CameraRecovered);
            }
        }
        SleepMilliseconds(10);
        break;
    }
    default: {
        // The first poll after a frame comes a millisecond later, so a plug-in that has a new
        // frame at every poll runs as fast as before; then coarse polls until the next frame
        // set is due, fine ones and busy ones around it, and coarse ones again when it is more
        // than a period late (a rate the plug-in does not keep, a stalled camera).
        const double now = Mox::NowSeconds();
        const double due = frameSeenAt + framePeriodSeconds;
        double seconds = kPollSeconds;
        // At 120 fps the next frame is due 8.33 ms after the last: polls are 1 ms apart until 7.33
        // ms, 50 us until 8.13 ms, busy until 8.83 ms, 50 us again until 16.67 ms, and then 1 ms.
        // Before the first frame, or with a period of 0, the coarse pace applies.
        if (frameSeenAt >= 0.0 && framePeriodSeconds > 0.0) {
            if (now < due - kFinePollLeadSeconds) {
                // The sleep is cut at the start of the next phase: with 0.3 ms left it lasts 0.3
                // ms, since a full one would run into the fine phase.
                seconds = std::min(kPollSeconds, due - kFinePollLeadSeconds - now);
            } else if (now < due - kSpinLeadSeconds) {
                seconds = std::min(kFinePollSeconds, due - kSpinLeadSeconds - now);
            } else if (now < due + kSpinAfterSeconds) {
                // The processor stays awake: the next poll comes without a wake-up.
                const double until = now + kSpinStepSeconds;
                while (Mox::NowSeconds() < until) {
                }
                // Skips the sleep below, so Run polls again directly. The lock is free during the
                // spin.
                return;
            } else if (now < due + framePeriodSeconds) {
                seconds = kFinePollSeconds;
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        break;
    }
    }
}

void TrackerProcess::BeforeLoop()
{
    // The request applies to the calling thread, so this must run on the loop thread. The result
    // is ignored because the loop also works, with later wake-ups, under the default slice.
    Mox::SetTimeSlice(kLoopSliceNanoseconds);
}

void TrackerProcess::NoteFrame()
{
    frameSeenAt = Mox::NowSeconds();
    const double rate = plugin->GetFramerate();
    // A rate of 0 gives a period of 0 instead of a division by zero, and Sleep then keeps to
    // coarse polls.
    framePeriodSeconds = rate > 0.0 ? 1.0 / rate : 0.0;
}
