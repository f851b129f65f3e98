#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/CameraImage.h"
#include "acquisition/FrameLinkParameters.h"
#include "acquisition/StereoParameters.h"
#include "core/LoopingThread.h"
#include "core/UTimer.h"
#include "service/TrackerRecords.h"

namespace Kestrix {
class ICameraPlugin;
class ModelStore;
}
class CalibrationCapture;
class ModelTrainer;
class PointDetector;
class TargetTracker;
class TrackerListener;

// The engine's worker: one pipeline step per loop iteration in the mode the tracker server
// selects, delivering each frame's record to the listeners. Owned by ZarnServer.
// Threads: Run on the loop thread; every other operation on request threads (serialised by
// the tracker interface). Lock order: processLock before dataLock, processLock before
// modelLock; operations that take only dataLock or only modelLock never take processLock.
// Listeners run on the loop thread with processLock and dataLock held. The single values that
// getters read without a lock are atomics.
class TrackerProcess : public Mox::LoopingThread {
public:
    enum State : int {
        Training = 0,
        Tracking = 1,
        PointsOnly = 2,
        Paused = 3,
        Error = 4,
        CameraWait = 5,
    };
    // A notice, never a state: the camera wait ended.
    static constexpr int CameraRecovered = 6;

    // How the process configures the detector for tracking or training when the settings file
    // is empty (its "StereoEpiError", "FrameToFrameDistance" and maximum blob count override
    // these). The tools and benchmarks that run the detector as tracking runs it start here.
    struct DetectorSetup {
        StereoParameters stereo;
        FrameLinkParameters link;
        bool clusterFilter = false;
        unsigned maximumBlobs = 200;
    };
    // imageHeight: the plug-in's image height in pixels; 0 without a plug-in.
    static DetectorSetup TrackingDetectorSetup(std::int64_t imageHeight);
    static DetectorSetup TrainingDetectorSetup(std::int64_t imageHeight);
    // Hands a setup to the detector; the blob detection method is only stored there.
    static void ApplyDetectorSetup(PointDetector& detector, const DetectorSetup& setup, int blobDetectionMethod = 0);

    // The plug-in is borrowed from the server's loader, which outlives this object.
    TrackerProcess(const std::string& detectorPath, Kestrix::ICameraPlugin* plugin, int initialState);
    ~TrackerProcess() override;

    // One loop iteration.
    void Run() override;
    // On the loop thread before the first iteration: short time slices, so that the loop sees
    // a frame set when its poll is due on a loaded machine too.
    void BeforeLoop() override;

    // Applies the current state; false when the engine is not ready for it. Callers that race
    // the loop hold processLock (Reinit, SetState).
    bool Init();
    void Reinit();
    void SetState(int newState);
    int GetState() const { return state; }
    // Inside the engine: switch state without Init and queue the notice.
    void QueueState(int newState);

    void AddListener(TrackerListener* listener);
    void RemoveListener(TrackerListener* listener);

    void GetTrackerData(Kestrix::TrackerData& out);
    // The newest pictures as handed out: shared and never changed afterwards, so a reader
    // copies their pixels after every lock is released.
    struct SharedImages {
        int width = 0;
        int height = 0;
        std::vector<std::shared_ptr<const CameraImage>> images;  // the cameras that have one
    };
    // False when the client has seen the current images already. Takes dataLock for the
    // pointers only.
    bool GetRawImages(SharedImages& shared, std::intptr_t clientKey);
    // As above, with the pixels copied into `imageSet`.
    bool GetRawImages(Kestrix::RawImageSet& imageSet, std::intptr_t clientKey);
    // The pixels of `shared` into `imageSet`, reusing its buffers when the sizes match.
    static void CopyRawImages(const SharedImages& shared, Kestrix::RawImageSet& imageSet);
    double GetMeasuredFramerate() const { return measuredFps.load(); }

    // False without a plug-in or when the plug-in refuses the value; only an accepted value
    // is stored in the settings.
    bool SetExposure(float exposure);
    float GetExposure();
    void EnableImageTransfer(int cameraIndex, bool on);
    void EnableImageTransferByName(int cameraIndex, bool on);

    // The target tracker is not thread-safe: forwarding to it takes processLock.
    void SetPositionFilter(double value);
    void SetOrientationFilter(double value);
    double GetPositionFilter() const { return positionFilter.load(); }
    double GetOrientationFilter() const { return orientationFilter.load(); }
    void EnableFiltering();
    void DisableFiltering();
    void EnableTremorFilter();
    void DisableTremorFilter();
    void SetExtData(bool on) { extDataEnabled.store(on); }
    bool GetExtData() const { return extDataEnabled.load(); }

    void GetTrackingSettings(Kestrix::TrackingSettings& out);
    // The parameter blocks the detector receives in the tracking and the training state.
    StereoParameters GetTrackingStereoParameters() const { return trackingSetup.stereo; }
    StereoParameters GetTrainingStereoParameters() const { return trainingSetup.stereo; }
    void SetTrackingSettings(const Kestrix::TrackingSettings& in);

    // Adds the trainer's model to the store; false without a trainer (training never applied)
    // or when the trainer or the store refuses it.
    bool SaveTrainerModel(const std::string& name);
    // The newest training record; false when training was never applied.
    bool GetTrainingData(Kestrix::TrainingData& out);

    // Reference frame of the point detector; nothing happens without one. The point
    // detector's own exceptions pass through.
    void GetReference(Kestrix::Matrix4x4f& out);
    void SetReferenceAbsolute(const Kestrix::Matrix4x4f& reference);
    void SetReferenceRelative(const Kestrix::Matrix4x4f& transformation);
    void SetDefaultReference();
    void ReloadReference();

    // Rebuilds the point detector from the calibration files.
    void ReloadCalibration();
    // False when a factory copy could not be written back (*error says which and why).
    bool RestoreDefaultCalibration(std::string* error = nullptr);
    std::vector<Kestrix::Matrix4x4f> GetCameraPoses();
    // False when the list was refused (no detector, another length, a pose that is no rigid
    // transform) or a calibration file could not be written (*saveError says which file and
    // why). Re-initialises in every case.
    bool SetCameraPoses(const std::vector<Kestrix::Matrix4x4f>& poses, std::string* saveError = nullptr);
    void GetCameraSets(std::vector<Kestrix::CameraSet>& sets);
    // While a capture is set, every new frame set's blobs go to it, in whatever state grabs
    // frames (the wand calibration). Null ends it; takes processLock, so no frame is handed to
    // a capture after it was taken away.
    void SetCalibrationCapture(std::shared_ptr<CalibrationCapture> capture);

    // Runs f(ModelStore&) under modelLock and returns its result.
    template <typename F>
    auto WithModelStore(F&& f) -> decltype(f(std::declval<Kestrix::ModelStore&>()))
    {
        std::lock_guard<std::mutex> lock(modelLock);
        return f(Store());
    }

private:
    static Kestrix::ModelStore& Store();

    void ReadSettings();
    // SetState with processLock already held.
    void SetStateLocked(int newState);
    // The setup with the given blob limit.
    void ConfigureDetector(const DetectorSetup& setup, unsigned maximumBlobCount);
    void DestroyDetector();
    void DeliverNotice(int notice);
    void DeliverTrackerData();
    void DeliverCameraPoints();
    void DeliverTrainingData();
    // Common tail of every delivered record; dataLock held.
    int FinishRecord();
    // Loop thread, before dataLock: the plug-in's pictures of this frame into fetchedImages
    // (copying 5 MB of pictures must not hold up the readers of the records).
    void FetchImages();
    // dataLock held: the fetched pictures become cameraImages (moved, not copied again; a
    // reader still copying the previous ones keeps them).
    void UpdateImages();
    void MeasureFps();
    void Sleep();
    // Hands the frame set just grabbed to the calibration capture, if one is set; processLock held.
    void FeedCapture();
    // Loop thread: a new frame set was just seen.
    void NoteFrame();

    std::mutex dataLock;     // guards trackerData, trainingData, cameraPoints, listeners, cameraImages, imagesFresh, clientImageFlags
    std::mutex processLock;  // guards detector, targetTracker, trainer, the plug-in during an iteration, exposure, image transfer
    std::mutex modelLock;    // guards every call into the model store and target-tracker and trainer creation

    std::unique_ptr<PointDetector> detector;
    std::unique_ptr<TargetTracker> targetTracker;
    // Exists from the first application of the training state on; kept when the state is left
    // so that the learnt model can still be saved.
    std::unique_ptr<ModelTrainer> trainer;
    Kestrix::ICameraPlugin* plugin = nullptr;
    std::string detectorPath;
    std::atomic<int> state{Paused};  // written under processLock, read by the getters without it
    std::deque<int> pendingNotices;
    std::vector<TrackerListener*> listeners;

    // The setups with the settings file applied.
    DetectorSetup trackingSetup = TrackingDetectorSetup(0);
    DetectorSetup trainingSetup = TrainingDetectorSetup(0);
    unsigned modelpointsToMatch = 5;
    unsigned maximumBlobs = DetectorSetup{}.maximumBlobs;
    int blobDetectionMethod = 0;

    std::atomic<double> positionFilter{0.79};
    std::atomic<double> orientationFilter{0.84};
    std::atomic<bool> filteringEnabled{true};
    std::atomic<bool> tremorFilterEnabled{false};
    std::pair<float, float> tremorParameters[4] = {{0.001f, 0.05f}, {0.01f, 0.1f}, {0.1f, 5.0f}, {2.0f, 20.0f}};
    std::atomic<bool> extDataEnabled{false};

    Kestrix::TrackerData trackerData;
    Kestrix::CameraPoints cameraPoints;
    Kestrix::TrainingData trainingData;
    int seqCounter = 0;

    std::vector<std::shared_ptr<const CameraImage>> cameraImages;
    std::map<std::string, CameraImage> fetchedImages;  // the plug-in's ImageMap; loop thread only
    bool imagesFresh = false;
    std::map<std::intptr_t, bool> clientImageFlags;

    Mox::UTimer fpsTimer;
    int frameCount = 0;
    std::atomic<double> measuredFps{0.0};

    // Written by raw-image fetches (dataLock) and the image-transfer switches (processLock),
    // read by the loop: atomics.
    std::atomic<double> imageRequestTime{0.0};
    std::atomic<bool> imageTransferArmed{false};

    // The wand calibration's capture, shared with the service that reads its progress; guarded
    // by processLock.
    std::shared_ptr<CalibrationCapture> calibrationCapture;

    // When the loop last saw a new frame set (monotonic seconds, -1 before the first) and the
    // plug-in's frame period then (0 when unknown): Sleep polls finely around the next one.
    // Loop thread only.
    double frameSeenAt = -1.0;
    double framePeriodSeconds = 0.0;
};
