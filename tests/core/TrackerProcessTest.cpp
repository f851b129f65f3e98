// The tracking loop against a hand-written camera plug-in: states, notices, plug-in status
// handling, settings defaults, records, raw images and the image-transfer timeout.

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "acquisition/ICameraPlugin.h"
#include "acquisition/SettingsStore.h"
#include "core/CalibrationCapture.h"
#include "core/TrackerProcess.h"
#include "service/ModelStore.h"
#include "service/TrackerListener.h"

namespace fs = boost::filesystem;
using Kestrix::SettingsStore;

namespace {

// Two cameras "A" and "B", 640 x 480. Frames are queued by the test; every call is guarded so
// that the loop thread and the test thread may use it at once.
class FakeCamera : public Kestrix::ICameraPlugin {
public:
    void Configure(const Kestrix::PluginNode&) override {}
    std::string Category() const override { return kCategory; }

    bool IsReady() override { return ready.load(); }
    void ReleaseCameras() override { ++releases; }
    void Pause() override { ++pauses; }
    bool IsWaiting() override { return waiting.load(); }
    void Idle() override {}
    int GetStatus() override { return status.load(); }
    // Looking does not use up the frame; GetFrames does that. The poll count lets a test measure
    // how often the loop asks.
    bool HasNewFrame() override
    {
        ++polls;
        return pendingFrames.load() > 0;
    }
    void GetImages(Kestrix::ImageMap& images) override
    {
        // With pictures switched off the map is left empty, which to the caller looks like cameras
        // that deliver nothing.
        images.clear();
        if (!imagesOn)
            return;
        for (const char* name : {"A", "B"}) {
            CameraImage image(640, 480);
            // The first pixel carries the camera's letter, 'A' or 'B', so a test can tell which
            // camera a buffer came from.
            image.Pixels()[0] = static_cast<std::uint8_t>(name[0]);
            images[name] = image;
        }
    }
    void GetFrames(Kestrix::FrameMap& frames) override
    {
        // Takes one queued frame and stops at zero. Test and decrement are two steps, which holds
        // as long as a single thread takes frames while the test merely stores new counts.
        if (pendingFrames.load() > 0)
            --pendingFrames;
        for (const char* name : {"A", "B"}) {
            Kestrix::CameraFrame& frame = frames[name];
            // Three blobs per camera at x = 100, 110 and 120, all at y = 200. Tests rely on the
            // count, on the 120 of the last one and on the even gaps.
            frame.blobs.assign(3, Kestrix::BlobRecord{});
            for (size_t i = 0; i < frame.blobs.size(); ++i) {
                frame.blobs[i].x = 100.0f + 10.0f * static_cast<float>(i);
                frame.blobs[i].y = 200.0f;
            }
            frame.timestamp = 1.5;
        }
    }
    std::string GetLoggerName() override { return "fake"; }
    void SetLogger(Poco::Logger&) override {}
    int64_t GetImageWidth() override { return 640; }
    int64_t GetImageHeight() override { return 480; }
    double GetModelValue() override { return 6.0e-6; }
    void SetImageTransfer(const std::string&, bool) override {}
    // Counts switch-offs alone, one per camera index, so turning off both cameras once adds 2.
    void SetImageTransferByIndex(uint64_t, bool on) override
    {
        if (!on)
            ++transfersOff;
    }
    int GetCameraCount() override { return 2; }
    int GetImageSourceCount() override { return 2; }
    void GetCameraSets(std::vector<Kestrix::CameraSetRecord>& sets) override { sets.clear(); }
    int GetCameraName(uint64_t index, std::string& name) override
    {
        // Valid indices are 0 and 1; for others the name is left untouched and -1 reports the
        // failure.
        if (index > 1)
            return -1;
        name = index == 0 ? "A" : "B";
        return 0;
    }
    double GetFramerate() override { return 60.0; }
    int SetFramerate(double fps) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        framerates.push_back(fps);
        return 0;
    }
    void GetSupportedFramerates(std::vector<double>& rates) override { rates = {30.0, 60.0}; }
    float GetExposure() override { return 0.5f; }
    int SetExposure(double value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The value is noted before it is judged, so the last entry is the last exposure asked
        // for, even if it was refused. Above 1.0 the answer is -1.
        exposures.push_back(value);
        return value > 1.0 ? -1 : 0;
    }
    // The middle of this range, (0.001 + 0.003) / 2 = 0.002, is the default exposure the settings
    // test expects.
    void GetExposureRange(Kestrix::ExposureRange& range) override { range = {0.001, 0.003}; }
    double GetCameraParameter() override { return 0.0; }

    std::vector<double> Exposures()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return exposures;
    }
    std::vector<double> Framerates()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return framerates;
    }

    // The starting values describe a healthy plug-in with no frame queued. They are atomic because
    // tests change them while the loop thread may be reading them.
    std::atomic<bool> ready{true};
    std::atomic<bool> waiting{false};
    std::atomic<int> status{Kestrix::kCameraOk};
    std::atomic<int> pendingFrames{0};
    std::atomic<bool> imagesOn{true};
    std::atomic<int> releases{0};
    std::atomic<int> pauses{0};
    std::atomic<int> transfersOff{0};
    std::atomic<int> polls{0};

private:
    // Guards exposures and framerates, which are vectors and so cannot be atomic like the flags
    // above.
    std::mutex mutex;
    std::vector<double> exposures;
    std::vector<double> framerates;
};

// Records what the loop delivers (copied, as listeners must).
class Recorder : public TrackerListener {
public:
    void OnTrackerData(const Kestrix::TrackerData& data) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Tracker, training and camera point records append their numbers to the same list, so a
        // test can check that the numbering runs on across a change of state.
        sequence.push_back(data.seqnumber);
    }
    void OnTrainingData(const Kestrix::TrainingData& data) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sequence.push_back(data.seqnumber);
        // A copy is kept because the reference belongs to the caller; a test can then look at the
        // record after the callback has returned.
        lastTraining = data;
        ++trainingRecords;
    }
    void OnCameraPoints(const Kestrix::CameraPoints& points) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sequence.push_back(points.seqnumber);
        lastPoints = points;
    }
    void OnStateNotice(int state) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(state);
    }
    std::vector<int> Notices()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returned by value while the lock is held, so the caller's copy stays still when the loop
        // thread appends more notices. The other getters work the same way.
        return notices;
    }
    std::vector<int> Sequence()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sequence;
    }
    Kestrix::CameraPoints LastPoints()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lastPoints;
    }
    Kestrix::TrainingData LastTraining()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lastTraining;
    }
    int TrainingRecords()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return trainingRecords;
    }

private:
    std::mutex mutex;
    std::vector<int> notices;
    std::vector<int> sequence;
    Kestrix::CameraPoints lastPoints;
    Kestrix::TrainingData lastTraining;
    int trainingRecords = 0;
};

// A temporary data folder and a settings store in which every key the loop reads is absent
// (the process-wide store merges files, so earlier tests' keys are blanked out).
class TrackerProcessTest : public ::testing::Test {
protected:
    // Each test gets a folder with a random name, so runs side by side do not meet. A fatal
    // failure in here keeps googletest from running the test body.
    void SetUp() override
    {
        folder = (fs::temp_directory_path() / fs::unique_path("vlx-tp-%%%%-%%%%")).string();
        fs::create_directories(folder);
        BlankSettings();
    }
    void TearDown() override
    {
        boost::system::error_code ignored;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not turn a passed test into a failed one.
        fs::remove_all(folder, ignored);
    }
    void BlankSettings()
    {
        const std::string path = folder + "/server.cfg";
        // The stream is a temporary: it is closed, and its text written out, at the end of this
        // statement, before Load opens the file.
        std::ofstream(path) << "[Tracking]\nModelpointsToMatch =\nMaximumBlobs =\nBlobDetectionMethod =\n"
                               "StereoEpiError =\nFrameToFrameDistance =\nMaximumMismatch =\n"
                               "ThreePointMatching =\n[Camera]\nExposure =\n[Triggering]\nTriggerFrequency =\n";
        ASSERT_TRUE(SettingsStore::Instance().Load(path));
    }
    // Runs iterations until pred holds (bounded).
    template <typename Pred>
    static bool RunUntil(TrackerProcess& process, Pred pred, int iterations = 200)
    {
        for (int i = 0; i < iterations; ++i) {
            if (pred())
                return true;
            process.Run();
        }
        return pred();
    }

    std::string folder;
    // Belongs to the fixture and so outlives the processes that test bodies create on their stack
    // and that are given its address.
    FakeCamera camera;
};

TEST_F(TrackerProcessTest, ReadsSettingDefaultsFromThePlugin)
{
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    // 0.0085 and 0.00425 times the image height of 480.
    EXPECT_FLOAT_EQ(static_cast<float>(process.GetTrackingStereoParameters().epipolarError), 4.08f);
    EXPECT_FLOAT_EQ(static_cast<float>(process.GetTrainingStereoParameters().epipolarError), 2.04f);
    EXPECT_DOUBLE_EQ(process.GetTrackingStereoParameters().maxCost, 12.5);
    // The exposure goes to the middle of the range, the frame rate to 30.
    ASSERT_FALSE(camera.Exposures().empty());
    EXPECT_NEAR(camera.Exposures().back(), 0.002, 1e-9);
    ASSERT_FALSE(camera.Framerates().empty());
    EXPECT_DOUBLE_EQ(camera.Framerates().back(), 30.0);

    Kestrix::TrackingSettings settings;
    process.GetTrackingSettings(settings);
    EXPECT_EQ(settings.modelpointsToMatch, 5u);
    EXPECT_EQ(settings.maximumBlobs, 200u);
    EXPECT_FLOAT_EQ(settings.maximumMismatch, 0.003f);
    EXPECT_FLOAT_EQ(settings.frameToFrameDistance, 0.004f);

    // Without a plug-in there is no image height to scale by, so both blocks fall back to 4.0.
    // Construction still succeeds; it is Init that fails and leaves the state at Error, and
    // setting an exposure is refused.
    TrackerProcess withoutPlugin(folder, nullptr, TrackerProcess::Paused);
    EXPECT_DOUBLE_EQ(withoutPlugin.GetTrackingStereoParameters().epipolarError, 4.0);
    EXPECT_DOUBLE_EQ(withoutPlugin.GetTrainingStereoParameters().epipolarError, 4.0);
    EXPECT_FALSE(withoutPlugin.Init());
    EXPECT_EQ(withoutPlugin.GetState(), TrackerProcess::Error);
    EXPECT_FLOAT_EQ(withoutPlugin.GetExposure(), 32.0f);
    EXPECT_FALSE(withoutPlugin.SetExposure(0.002f));
}

TEST_F(TrackerProcessTest, ExposedDetectorSetupsAreWhatAProcessWithAnEmptySettingsFileUses)
{
    // The tools and benchmarks configure their detectors from these: they must not drift
    // from the process.
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    const TrackerProcess::DetectorSetup tracking = TrackerProcess::TrackingDetectorSetup(camera.GetImageHeight());
    const TrackerProcess::DetectorSetup training = TrackerProcess::TrainingDetectorSetup(camera.GetImageHeight());
    // Compared exactly, without a tolerance: a process with blank settings should hold the very
    // numbers the static functions return for the same image height.
    EXPECT_EQ(process.GetTrackingStereoParameters().epipolarError, tracking.stereo.epipolarError);
    EXPECT_EQ(process.GetTrainingStereoParameters().epipolarError, training.stereo.epipolarError);
    EXPECT_EQ(process.GetTrackingStereoParameters().knownPointDistance2, tracking.stereo.knownPointDistance2);
    Kestrix::TrackingSettings settings;
    process.GetTrackingSettings(settings);
    // The settings record holds a float, so the set-up's value has to be narrowed in the same way
    // before an exact comparison can succeed.
    EXPECT_EQ(settings.frameToFrameDistance, static_cast<float>(tracking.link.distance));
    EXPECT_EQ(settings.maximumBlobs, tracking.maximumBlobs);
    // Tracking links by auction at weight 0.1 without the cluster filter; training at 0.7 with it.
    EXPECT_EQ(tracking.link.method, 1);
    EXPECT_DOUBLE_EQ(tracking.link.threshold, 0.1);
    EXPECT_FALSE(tracking.clusterFilter);
    EXPECT_DOUBLE_EQ(training.link.threshold, 0.7);
    EXPECT_TRUE(training.clusterFilter);
    // A height of 0 would scale to an error of 0; the fixed 4.0 is used instead, as for a process
    // without a plug-in.
    EXPECT_EQ(TrackerProcess::TrackingDetectorSetup(0).stereo.epipolarError, 4.0);
}

TEST_F(TrackerProcessTest, SettingsFileValuesWinOverTheDefaults)
{
    // The values must be in the store before the process is built, because the checks below look
    // at what construction alone took from it. The SetUp of the next test blanks these keys again.
    SettingsStore::Instance().SetStereoEpiError(3.5f);
    SettingsStore::Instance().SetExposure(0.0025f);
    SettingsStore::Instance().SetTriggerFrequency(60.0f);
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    // One file value feeds both blocks.
    EXPECT_FLOAT_EQ(static_cast<float>(process.GetTrackingStereoParameters().epipolarError), 3.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(process.GetTrainingStereoParameters().epipolarError), 3.5f);
    // The setting is a float and the fake records doubles, so 0.0025 arrives with a small rounding
    // error.
    EXPECT_NEAR(camera.Exposures().back(), 0.0025, 1e-7);
    EXPECT_DOUBLE_EQ(camera.Framerates().back(), 60.0);
}

TEST_F(TrackerProcessTest, RefusedExposureIsNotStored)
{
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    EXPECT_TRUE(process.SetExposure(0.0021f));
    // The fake answers -1 to anything above 1.0, so 5.0 is refused. The store must still hold
    // 0.0021 from the call before, or a value the camera rejected would come back at the next
    // start.
    EXPECT_FALSE(process.SetExposure(5.0f));
    float stored = 0.0f;
    ASSERT_TRUE(SettingsStore::Instance().GetExposure(stored));
    EXPECT_FLOAT_EQ(stored, 0.0021f);
}

TEST_F(TrackerProcessTest, NotReadyPluginStartsInErrorAndCannotInit)
{
    // Set before the process is built, since construction already asks the plug-in and decides on
    // the starting state.
    camera.ready = false;
    camera.status = Kestrix::kCameraInitError;
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    EXPECT_EQ(process.GetState(), TrackerProcess::Error);
    EXPECT_FALSE(process.Init());
    // The tests use the camera poses as a sign of the detector: empty means there is none, two
    // entries mean it was built with both cameras.
    EXPECT_TRUE(process.GetCameraPoses().empty()) << "no point detector";
    Recorder recorder;
    process.AddListener(&recorder);
    // The listener was added after the state had already become Error, yet the first pass of the
    // loop still delivers that notice to it.
    process.Run();
    EXPECT_EQ(recorder.Notices(), std::vector<int>{TrackerProcess::Error});
}

TEST_F(TrackerProcessTest, InitKeepsTheDetectorOnStatusEightAndRebuildsItOnOtherErrors)
{
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    ASSERT_EQ(process.GetCameraPoses().size(), 2u);

    camera.status = Kestrix::kCameraDisconnected;
    // A snapshot rather than an expected total, so the checks depend on what the next calls to
    // Init release and not on what the earlier set-up did.
    const int releases = camera.releases;
    EXPECT_FALSE(process.Init());
    EXPECT_EQ(process.GetCameraPoses().size(), 2u);
    EXPECT_EQ(camera.releases, releases) << "status 8 keeps the cameras";

    // Another error releases the cameras and destroys the detector; with the plug-in not ready
    // no new one can be built, so the state becomes Error.
    camera.status = Kestrix::kCameraGeneralError;
    camera.ready = false;
    EXPECT_FALSE(process.Init());
    // Asks for at least one more release; how often Init releases on the way is left open.
    EXPECT_GT(camera.releases, releases);
    EXPECT_TRUE(process.GetCameraPoses().empty());
    EXPECT_EQ(process.GetState(), TrackerProcess::Error);

    // Back to health: SetState builds a new detector.
    camera.status = Kestrix::kCameraOk;
    camera.ready = true;
    // No call to Init is needed here: leaving Error through SetState is enough to get the detector
    // back once the plug-in reports ready.
    process.SetState(TrackerProcess::PointsOnly);
    EXPECT_EQ(process.GetState(), TrackerProcess::PointsOnly);
    EXPECT_EQ(process.GetCameraPoses().size(), 2u);
}

TEST_F(TrackerProcessTest, DetectorFailingDuringACameraWaitIsRebuiltAfterwards)
{
    camera.ready = false;
    camera.status = Kestrix::kCameraDisconnected;
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    // The first attempt fails while the cameras are away. The second must not mistake that failed
    // attempt for a usable detector, which is why the pose count is checked and not just the
    // result.
    EXPECT_FALSE(process.Init());
    camera.ready = true;
    camera.status = Kestrix::kCameraOk;
    EXPECT_TRUE(process.Init());
    EXPECT_EQ(process.GetCameraPoses().size(), 2u) << "the detector has its cameras";
}

TEST_F(TrackerProcessTest, SetStateWithTheCurrentStateDoesNothing)
{
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    Recorder recorder;
    process.AddListener(&recorder);
    // Init pauses the plug-in, so an unchanged count shows that SetState returned without going
    // through it.
    const int pauses = camera.pauses;
    process.SetState(TrackerProcess::Paused);
    // Notices go out from the loop, not from SetState, so a pass is needed before an empty list
    // means anything.
    process.Run();
    EXPECT_EQ(camera.pauses, pauses) << "no Init";
    EXPECT_TRUE(recorder.Notices().empty());

    process.SetState(TrackerProcess::PointsOnly);
    process.Run();
    EXPECT_EQ(recorder.Notices(), std::vector<int>{TrackerProcess::PointsOnly});
}

TEST_F(TrackerProcessTest, LoopFollowsThePluginStatus)
{
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    Recorder recorder;
    process.AddListener(&recorder);
    process.SetState(TrackerProcess::PointsOnly);

    // Status 8: camera wait, detector kept; it ends when the plug-in stops waiting.
    camera.status = Kestrix::kCameraDisconnected;
    camera.waiting = true;
    // One pass is enough to see the status and enter the wait. The poses stay at two, so nothing
    // has to be rebuilt when the cameras return.
    process.Run();
    EXPECT_EQ(process.GetState(), TrackerProcess::CameraWait);
    EXPECT_EQ(process.GetCameraPoses().size(), 2u);
    camera.status = Kestrix::kCameraOk;
    camera.waiting = false;
    // The wait ends in Paused, not in the PointsOnly that was active before it, so a client has to
    // ask for its state again.
    process.Run();
    EXPECT_EQ(process.GetState(), TrackerProcess::Paused);
    // One more pass lets outstanding notices go out before the list is compared.
    process.Run();
    // CameraRecovered shows up as a notice between the wait and Paused, although GetState already
    // read Paused right after the pass that ended the wait.
    EXPECT_EQ(recorder.Notices(),
              (std::vector<int>{TrackerProcess::PointsOnly, TrackerProcess::CameraWait,
                                TrackerProcess::CameraRecovered, TrackerProcess::Paused}));

    // Any other status: detector destroyed, Error.
    process.SetState(TrackerProcess::PointsOnly);
    camera.status = Kestrix::kCameraNotEnoughCameras;
    process.Run();
    EXPECT_EQ(process.GetState(), TrackerProcess::Error);
    EXPECT_TRUE(process.GetCameraPoses().empty());
    process.Run();
    // Just the last notice is checked, as the recorder still holds those of the camera wait above.
    EXPECT_EQ(recorder.Notices().back(), TrackerProcess::Error);
}

TEST_F(TrackerProcessTest, SequenceNumbersCycleAcrossModes)
{
    // The model store is one instance for the whole process, so the test points it at a database
    // in its own folder.
    Kestrix::ModelStore::Instance().Open(folder + "/models.db");
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    Recorder recorder;
    process.AddListener(&recorder);
    process.SetState(TrackerProcess::PointsOnly);
    for (int i = 0; i < 20; ++i) {
        // Stored anew before each pass, so that pass finds exactly one frame and makes one record.
        camera.pendingFrames = 1;
        process.Run();
    }
    // The loop counts only frames that arrived: an empty poll makes no record.
    process.Run();
    EXPECT_EQ(recorder.Sequence().size(), 20u);
    const Kestrix::CameraPoints points = recorder.LastPoints();
    ASSERT_EQ(points.cameras.size(), 2u);
    EXPECT_EQ(points.cameras[1].size(), 3u);
    // The third blob of camera B: 100 + 10 * 2 = 120.
    EXPECT_FLOAT_EQ(points.cameras[1][2].x, 120.0f);
    EXPECT_DOUBLE_EQ(points.timestamp, 1.5);

    process.SetState(TrackerProcess::Tracking);
    ASSERT_EQ(process.GetState(), TrackerProcess::Tracking);
    for (int i = 0; i < 20; ++i) {
        camera.pendingFrames = 1;
        process.Run();
    }
    const std::vector<int> sequence = recorder.Sequence();
    ASSERT_EQ(sequence.size(), 40u);
    // Numbers start at 1 and wrap at 32: entry 30 is 31, entry 31 is (31 + 1) % 32 = 0, and the
    // 40th record carries 8. The switch to Tracking after 20 records must not restart them.
    EXPECT_EQ(sequence.front(), 1);
    for (size_t i = 1; i < sequence.size(); ++i)
        EXPECT_EQ(sequence[i], (sequence[i - 1] + 1) % 32) << i;
    EXPECT_EQ(sequence[31], 0);
    Kestrix::TrackerData data;
    // Fetching the data on request gives the same record that the listeners received last.
    process.GetTrackerData(data);
    EXPECT_EQ(data.seqnumber, sequence.back());
}

TEST_F(TrackerProcessTest, ACalibrationCaptureGetsEveryFrameSetOnceUntilItIsTakenAway)
{
    Kestrix::ModelStore::Instance().Open(folder + "/models.db");
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    // The header names the cameras in the order in which the progress lists them, so index 1 below
    // is camera B.
    CaptureData header;
    for (const char* name : {"A", "B"}) {
        CaptureCamera c;
        c.name = name;
        header.cameras.push_back(c);
    }
    auto capture = std::make_shared<CalibrationCapture>();
    std::string error;
    ASSERT_TRUE(capture->Start(folder + "/calibration.capture", header, error)) << error;
    process.SetCalibrationCapture(capture);
    // Every state that grabs frames feeds it; an empty poll feeds nothing.
    for (const int state : {TrackerProcess::PointsOnly, TrackerProcess::Tracking}) {
        process.SetState(state);
        for (int i = 0; i < 5; ++i) {
            // One frame is followed by two passes: the first takes it, the second polls in vain.
            // Two states with five frames each must therefore give 10 frame sets, not 20.
            camera.pendingFrames = 1;
            process.Run();
            process.Run();
        }
    }
    CalibrationCapture::Progress progress = capture->GetProgress();
    EXPECT_EQ(progress.frames, 10);
    ASSERT_EQ(progress.cameras.size(), 2u);
    EXPECT_EQ(progress.cameras[1].lastBlobs, 3);
    // The fake's three blobs lie on a line with even gaps: not the wand.
    EXPECT_EQ(progress.cameras[1].sights.unclear, 10);

    // Detaches the capture from the loop. The test still shares ownership, so it can read the
    // progress, which must stay at 10 although another frame comes in, and stop the capture
    // itself.
    process.SetCalibrationCapture(nullptr);
    camera.pendingFrames = 1;
    process.Run();
    EXPECT_EQ(capture->GetProgress().frames, 10);
    EXPECT_TRUE(capture->Stop());
}

TEST_F(TrackerProcessTest, TrainingDeliversATrainingRecordPerFrame)
{
    Kestrix::ModelStore::Instance().Open(folder + "/models.db");
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    // No trainer before training was applied.
    EXPECT_FALSE(process.SaveTrainerModel("trained"));
    Recorder recorder;
    process.AddListener(&recorder);
    process.SetState(TrackerProcess::PointsOnly);
    // One record in PointsOnly first, so the numbering can be followed into Training: 1 + 5
    // records make the 6 entries checked below.
    camera.pendingFrames = 1;
    process.Run();
    ASSERT_EQ(recorder.Sequence().size(), 1u);

    process.SetState(TrackerProcess::Training);
    ASSERT_EQ(process.GetState(), TrackerProcess::Training);
    for (int i = 0; i < 5; ++i) {
        camera.pendingFrames = 1;
        process.Run();
    }
    process.Run();  // no new frame: no record
    EXPECT_EQ(recorder.TrainingRecords(), 5);
    const std::vector<int> sequence = recorder.Sequence();
    ASSERT_EQ(sequence.size(), 6u);
    for (size_t i = 1; i < sequence.size(); ++i)
        EXPECT_EQ(sequence[i], (sequence[i - 1] + 1) % 32) << i;
    const Kestrix::TrainingData record = recorder.LastTraining();
    EXPECT_EQ(record.seqnumber, sequence.back());
    EXPECT_EQ(record.status, 0);
    // The identity matrix: with no pose found, the record carries a neutral one rather than
    // leftover numbers.
    EXPECT_EQ(record.pose, (Kestrix::Matrix4x4f{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    // Edges and measured indices run parallel to the model points, one entry per point, so a
    // reader may use one index for all three. This must hold for an empty model too.
    EXPECT_EQ(record.model.edges.size(), record.model.points.size());
    EXPECT_EQ(record.measuredIndexOfModelPoint.size(), record.model.points.size());
    // The records also refresh the images.
    Kestrix::RawImageSet images;
    EXPECT_TRUE(process.GetRawImages(images, 11));

    // Nothing learnt from the uncalibrated fake cameras: too few points to save. The trainer
    // outlives the training state, so a later save reaches it too.
    EXPECT_FALSE(process.SaveTrainerModel("trained"));
    process.SetState(TrackerProcess::Paused);
    EXPECT_FALSE(process.SaveTrainerModel("trained"));
    // A refused save must leave nothing behind under that name.
    EXPECT_EQ(Kestrix::ModelStore::Instance().Find("trained"), nullptr);
}

TEST_F(TrackerProcessTest, RawImagesOncePerClientAndRecord)
{
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    process.SetState(TrackerProcess::PointsOnly);
    Kestrix::RawImageSet images;
    // The call fails but makes client 1 known, so the next record marks it as having something to
    // fetch.
    EXPECT_FALSE(process.GetRawImages(images, 1)) << "nothing built yet";

    camera.pendingFrames = 1;
    process.Run();
    EXPECT_TRUE(process.GetRawImages(images, 1)) << "a record marks every known client";
    EXPECT_FALSE(process.GetRawImages(images, 1)) << "nothing new since";
    ASSERT_TRUE(process.GetRawImages(images, 2)) << "a new client gets the images at once";
    EXPECT_EQ(images.width, 640);
    EXPECT_EQ(images.height, 480);
    ASSERT_EQ(images.buffers.size(), 2u);
    EXPECT_EQ(images.buffers[0][0], 'A');
    EXPECT_EQ(images.buffers[1][0], 'B');
    // Remembers where the pixels lie, to show further down that a second fetch into the same set
    // fills the existing memory instead of allocating again.
    const std::uint8_t* kept = images.buffers[0].data();
    EXPECT_FALSE(process.GetRawImages(images, 2)) << "nothing new since";
    // This form hands out shared pictures instead of copying pixels. It is held across the next
    // record to see whether the loop writes into pictures that a reader still has.
    TrackerProcess::SharedImages held;
    ASSERT_TRUE(process.GetRawImages(held, 3));
    ASSERT_EQ(held.images.size(), 2u);

    camera.pendingFrames = 1;
    process.Run();
    EXPECT_TRUE(process.GetRawImages(images, 1));
    EXPECT_TRUE(process.GetRawImages(images, 2));
    EXPECT_EQ(images.buffers[0].data(), kept) << "buffers of the same size are reused";
    // Pictures handed out are never written again, as their readers copy them without a lock.
    TrackerProcess::SharedImages next;
    ASSERT_TRUE(process.GetRawImages(next, 3));
    ASSERT_EQ(next.images.size(), 2u);
    // The new record must come in another picture object. Comparing pixels alone would not show
    // this, as the fake delivers the same letters in each frame.
    EXPECT_NE(next.images[0], held.images[0]);
    EXPECT_EQ(held.images[0]->Pixels()[0], 'A');
    EXPECT_EQ(held.images[1]->Pixels()[0], 'B');

    // A camera that stops delivering pictures drops out of the set.
    camera.imagesOn = false;
    camera.pendingFrames = 1;
    process.Run();
    // The fetch still succeeds: losing the pictures counts as news, so a caller has to expect true
    // together with an empty set.
    EXPECT_TRUE(process.GetRawImages(images, 2));
    EXPECT_TRUE(images.buffers.empty());
}

TEST_F(TrackerProcessTest, ImageTransferIsSwitchedOffAfterFourSecondsWithoutAFetch)
{
    // One process per state, all armed at once, so that one wait covers them all.
    struct Case {
        const char* name;
        int state;
        // Whether this process has its images fetched at the first look, about 2.5 seconds in,
        // which should start the four seconds afresh.
        bool fetchMidway;
        bool switchedOff;
    };
    const Case cases[] = {
        {"paused", TrackerProcess::Paused, false, true},
        {"tracking", TrackerProcess::Tracking, false, true},
        {"points only", TrackerProcess::PointsOnly, false, false},
        {"paused, fetched meanwhile", TrackerProcess::Paused, true, false},
    };
    using Clock = std::chrono::steady_clock;
    // Each process has its own fake, so the switch-offs are counted separately. The cameras are
    // declared before the processes and so are destroyed after them, as the processes hold plain
    // pointers.
    std::vector<std::unique_ptr<FakeCamera>> cameras;
    std::vector<std::unique_ptr<TrackerProcess>> processes;
    std::vector<Clock::time_point> armed;
    for (const Case& c : cases) {
        cameras.push_back(std::make_unique<FakeCamera>());
        processes.push_back(std::make_unique<TrackerProcess>(folder, cameras.back().get(), TrackerProcess::Paused));
        ASSERT_TRUE(processes.back()->Init());
        processes.back()->SetState(c.state);
        processes.back()->EnableImageTransfer(0, true);
        // Taken after the call that arms the timeout, so the measured time is never longer than
        // the real one: more than 4.0 here means the limit has truly passed.
        armed.push_back(Clock::now());
    }
    // Each look is timed from that process's own arming, so a slow set-up cannot move a look
    // across the four seconds.
    const auto since = [&](size_t i) { return std::chrono::duration<double>(Clock::now() - armed[i]).count(); };
    std::this_thread::sleep_until(armed.back() + std::chrono::milliseconds(2500));
    for (size_t i = 0; i < processes.size(); ++i) {
        // On a slow machine the first look may come late. The check that nothing is switched off
        // yet is then skipped, as it would be too close to the limit to mean anything.
        const bool early = since(i) < 3.5;
        processes[i]->Run();
        if (early) {
            EXPECT_EQ(cameras[i]->transfersOff, 0) << cases[i].name << ": not yet";
        }
        Kestrix::RawImageSet images;
        if (cases[i].fetchMidway)
            processes[i]->GetRawImages(images, 7);
    }
    // 2.5 + 1.7 = 4.2 seconds after the last arming, so each process is past the limit. The one
    // fetched midway has had just about 1.7 seconds since its fetch and must keep its transfer.
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(1700));
    for (size_t i = 0; i < processes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_GT(since(i), 4.0);
        processes[i]->Run();
        // The 2 stands for both cameras of the fake: the timeout switches off every camera, even
        // though the transfer was requested for index 0 alone.
        EXPECT_EQ(cameras[i]->transfersOff, cases[i].switchedOff ? 2 : 0);
        // A further pass with the limit still exceeded must not send the switch-off again, which
        // would raise the count to 4.
        processes[i]->Run();
        EXPECT_EQ(cameras[i]->transfersOff, cases[i].switchedOff ? 2 : 0) << "switched off once";
    }
}

// The real loop thread: frames, state changes from another thread and listeners churning,
// then a stop that completes.
TEST_F(TrackerProcessTest, LoopThreadSurvivesConcurrentChangesAndStops)
{
    camera.imagesOn = true;
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    Recorder recorder;
    process.AddListener(&recorder);
    // From here on the loop thread makes the passes; the test no longer calls Run itself.
    process.Start();
    const int states[] = {TrackerProcess::Tracking, TrackerProcess::PointsOnly, TrackerProcess::Paused,
                          TrackerProcess::Training, TrackerProcess::Tracking};
    Kestrix::RawImageSet images;
    for (int round = 0; round < 50; ++round) {
        camera.pendingFrames = 2;
        // Fifty rounds go through the five entries ten times, so state changes also arrive during
        // the camera wait provoked in rounds 25 to 30.
        process.SetState(states[round % 5]);
        process.SetPositionFilter(0.5);
        process.EnableTremorFilter();
        Recorder extra;
        process.AddListener(&extra);
        process.GetRawImages(images, 3);
        Kestrix::TrackerData data;
        process.GetTrackerData(data);
        if (round == 25) {
            // Takes the cameras away in mid-run and gives them back five rounds later, while
            // states, filters and listeners keep changing.
            camera.status = Kestrix::kCameraDisconnected;
            camera.waiting = true;
        }
        if (round == 30) {
            camera.status = Kestrix::kCameraOk;
            camera.waiting = false;
        }
        // The extra recorder lives for one round on this stack, so the loop must be done with it
        // when the removal returns; otherwise it would call into a destroyed object.
        process.RemoveListener(&extra);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    process.Stop();
    // Stop asks the loop to end and the join waits for it. The recorder is destroyed before the
    // process, so the thread has to be gone before this scope ends.
    EXPECT_TRUE(process.TimedJoin(1000));
    EXPECT_FALSE(process.IsRunning());
    // How many records arrive depends on timing, so the test asks just for some.
    EXPECT_FALSE(recorder.Sequence().empty());
}

TEST_F(TrackerProcessTest, PollsWithoutSleepingOnlyAroundTheNextFrameSet)
{
    // Around the instant the next frame set is due the loop polls without sleeping; a set that
    // does not come ends that within a period, and the loop falls back to a poll a millisecond.
    // Spinning on would poll over 10 000 times in the 200 ms counted, the paced loop some
    // hundreds.
    TrackerProcess process(folder, &camera, TrackerProcess::Paused);
    ASSERT_TRUE(process.Init());
    Recorder recorder;
    process.AddListener(&recorder);
    process.SetState(TrackerProcess::PointsOnly);
    process.Start();
    // A single frame gives the loop an arrival time to expect the next one from; no second one
    // follows.
    camera.pendingFrames = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop runs on its own thread, so the record is awaited for up to ten seconds instead of
    // being assumed after a fixed delay.
    while (recorder.Sequence().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(recorder.Sequence().size(), 1u);
    // Reset once the record is in, so polls made during start-up do not count.
    camera.polls = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int polls = camera.polls.load();
    process.Stop();
    EXPECT_TRUE(process.TimedJoin(1000));
    // One poll a millisecond gives about 200 in this time. The lower bound leaves room for a busy
    // machine, the upper one for the short stretch without sleeping, and both stay well clear of
    // endless spinning.
    EXPECT_GT(polls, 50);
    EXPECT_LT(polls, 3000);
}

}  // namespace
