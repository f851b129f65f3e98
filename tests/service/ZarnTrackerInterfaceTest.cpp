/*
 * Checks a tracker interface that forwards calls to a server it holds, under a lock, a signal and
 * an instance counter borrowed from the test fixture. The tests build an interface, then release
 * its server, hold the lock from another thread or make a forwarded call throw, and look at the
 * answer, the elapsed time and whether the lock came free. One shared helper covers how an
 * interface answers once its server is gone. The last tests turn to the factory, which remembers
 * the interface it built latest, and to the shape check of a model's edge table.
 */
#include "service/ZarnTrackerInterface.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "service/TrackerInterfaceFactory.h"
#include "tests/support/VlxRestProcess.h"

using namespace Kestrix;
using namespace std::chrono_literals;

namespace {

// The pieces the factory lends each interface, owned by the test, and a data folder.
struct InterfaceFixture : ::testing::Test {
    // Interfaces take these three by reference and are locals of the test bodies, so the fixture's
    // members outlive them. Keep it that way: an interface's destructor still lowers
    // instanceCount.
    std::timed_mutex lock;
    ZarnSignal signal;
    int instanceCount = 0;
    // Each % becomes a random hex digit, so test runs side by side get separate folders.
    boost::filesystem::path dataFolder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-interface-%%%%-%%%%");

    void SetUp() override { boost::filesystem::create_directories(dataFolder); }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
        // does not fail the test.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dataFolder, ignored);
    }
    // The trailing slash matters: GetDataFolder is compared with this exact string.
    std::string Folder() const { return dataFolder.string() + "/"; }

    // True when another thread can take the interface lock within the deadline.
    bool LockIsFree() {
        // The attempt runs on its own thread because trying a std::timed_mutex that the calling
        // thread already owns is undefined behaviour. If a call under test left the lock taken,
        // this answers false after two seconds instead of hanging.
        auto attempt = std::async(std::launch::async, [this] {
            const bool got = lock.try_lock_for(2s);
            // Only the thread that took the mutex may unlock it, so this happens here and not
            // after get().
            if (got) lock.unlock();
            return got;
        });
        return attempt.get();
    }
};

// Every operation answers its fixed default and throws nothing; out-parameters stay untouched.
void ExpectNoServerAnswers(TrackerInterface& t) {
    // The caller must have released the server first; with one in place the calls below would be
    // forwarded to it.
    EXPECT_EQ(t.GetServer(), nullptr);
    // The first exception ends the whole block, so a failure here also means that the calls after
    // the throwing one did not run.
    EXPECT_NO_THROW({
        t.Init();
        t.Shutdown();
        t.OpenModelStore("models.db");
        t.LoadSettingsFile("server.cfg");
        t.Start(nullptr);
        t.Pause(nullptr);
        t.AddTrackerListener(nullptr);
        t.RemoveTrackerListener(nullptr);
        t.WriteSyncConfig("text");
        t.SaveTrainerModel("name");
        t.CalibrationFileUpload(0, "/missing.cam");
        t.CalibrationDataUpload(0, std::string("data"));
        t.CalibrationDataUpload(0, reinterpret_cast<const unsigned char*>("x"), 1);
        t.SwitchMode(1);
        t.EnableFiltering();
        t.DisableFiltering();
        t.EnableTremorFilter();
        t.DisableTremorFilter();
        t.ResetPollTime();
        t.AddModel(ModelData());
        t.RemoveModel("m");
        t.AddExtModel(ModelData());
        t.RemoveExtModel("u");
        t.SetModelData(ModelDataUpdate());
        t.SetModelStatus(std::vector<ModelValue>{ModelValue{"m", 1}});
        t.SetModelID(ModelValue{"m", 3});
        t.SetExtModelID(ModelValue{"u", 3});
        t.SetExtModelStatus(std::vector<ModelValue>{});
        t.SetExtModelData(ModelDataUpdate());
        t.RestoreDefaultCalibration();
        t.SetShutter(0.01f);
        t.SetRelativeReference(Matrix4x4f{});
        t.SetReference(Matrix4x4f{});
        t.SetDefaultReference();
        t.SetCameraPoses({});
        t.SetPositionFilter(0.5);
        t.SetOrientationFilter(0.5);
        t.SetFramerate(30.0);
        t.SetTrackingSettings(TrackingSettings());
        t.SetCameraConfiguration(CameraSettings());
        t.SetExtData(true);
        t.SetImageTransferByName(ImageTransfer{0, 1});
        t.SetImageTransfer(ImageTransfer{0, 1});
        t.DeserializeJSONModel("{}");
        t.RenameModel("m", "n");
        t.StartTraining();
        t.CancelTraining();
        t.StartPointsOnly();
        t.StopPointsOnly();
    });
    EXPECT_TRUE(t.AddTarget(ModelData()).name.empty());
    EXPECT_TRUE(t.SaveTraining("m").name.empty());
    EXPECT_FALSE(t.IsInitialized());
    EXPECT_EQ(t.GetTrackerState(), 7);
    EXPECT_EQ(t.GetStatus(), TrackerStatus::kNotInitialized);
    EXPECT_EQ(t.GetLastPollTime(), 0.0);
    EXPECT_TRUE(t.GetModelList().empty());

    // Returned structures must come back with zero numbers and empty containers, not with leftover
    // or uninitialised values.
    const TrackerData data = t.GetTrackerData();
    EXPECT_EQ(data.timestamp, 0.0);
    EXPECT_EQ(data.seqnumber, 0);
    EXPECT_TRUE(data.targetPoses.empty() && data.points.empty() && data.extraData.empty());

    const ModelData model = t.GetModelData("m");
    EXPECT_TRUE(model.name.empty() && model.uuid.empty() && model.points.empty() && model.edges.empty());
    EXPECT_EQ(model.id, 0);
    EXPECT_EQ(model.status, 0);

    // The single-value getters answer -1 for a model, while the structure from GetModelData above
    // carries 0 for the same id and status. Callers see both, so the two defaults are checked
    // apart.
    EXPECT_EQ(t.GetModelStatus("m"), -1);
    EXPECT_EQ(t.GetModelID("m"), -1);
    EXPECT_EQ(t.GetModelUUID("m"), "");
    const ExtendedModelList list = t.GetExtendedModelList();
    EXPECT_TRUE(list.names.empty() && list.uuids.empty() && list.statuses.empty() && list.ids.empty());
    EXPECT_EQ(t.GetVersion(), "");

    RawImageSet images;
    // 3 is a marker: were the set cleared or filled by the refused fetch, the width would no
    // longer be 3. The out-parameter checks further down use markers in the same way.
    images.width = 3;
    EXPECT_FALSE(t.GetRawImages(images, nullptr));
    EXPECT_EQ(images.width, 3);

    EXPECT_EQ(t.GetCalibrationData(0), "");
    EXPECT_EQ(t.GetCalibrationFile(0), "");
    EXPECT_TRUE(t.GetCameraPoses().empty());
    EXPECT_EQ(t.GetPositionFilter(), 0.0);
    EXPECT_EQ(t.GetOrientationFilter(), 0.0);
    EXPECT_EQ(t.GetCameraParameter(), 0.0);
    const PollReply reply = t.PollStatus();
    EXPECT_EQ(reply.bytes[0], 0);
    EXPECT_EQ(reply.bytes[1], 0);

    std::string previous = "keep-previous", current = "keep-current";
    t.GetLogFilePaths(previous, current);
    EXPECT_EQ(previous, "keep-previous");
    EXPECT_EQ(current, "keep-current");

    EXPECT_EQ(t.GetExposure(), 0.0f);
    EXPECT_EQ(t.GetFramerate(), 0.0);
    EXPECT_EQ(t.GetMeasuredFramerate(), 0.0);

    const TrackingSettings tracking = t.GetTrackingSettings();
    EXPECT_EQ(tracking.blobDetectionMethod, 0);
    EXPECT_EQ(tracking.maximumMismatch, 0.0f);
    EXPECT_EQ(tracking.stereoEpiError, 0.0f);
    EXPECT_EQ(tracking.frameToFrameDistance, 0.0f);
    EXPECT_EQ(tracking.modelpointsToMatch, 0u);
    EXPECT_EQ(tracking.maximumBlobs, 0u);

    const CameraSettings camera = t.GetCameraSettings();
    EXPECT_EQ(camera.exposure, 0.0f);
    EXPECT_EQ(camera.imageWidth, 0);
    EXPECT_EQ(camera.imageHeight, 0);
    EXPECT_EQ(camera.minExposure, 0.0f);
    EXPECT_EQ(camera.maxExposure, 0.0f);
    EXPECT_EQ(camera.framerate, 0.0f);
    EXPECT_EQ(camera.reserved2, 0.0f);
    EXPECT_EQ(camera.reserved6, 0);
    EXPECT_EQ(camera.reserved15, 0.0f);
    EXPECT_TRUE(camera.supportedFramerates.empty());

    EXPECT_FALSE(t.GetExtData());
    EXPECT_EQ(t.GetCameraModelValue(), 0.0);
    EXPECT_EQ(t.GetCapabilities(), 0);

    // Two elements show both kinds of change: a cleared vector would have size 0, an appended one
    // more than 2.
    std::vector<CameraSet> sets(2);
    t.GetCameraSets(sets);
    EXPECT_EQ(sets.size(), 2u);
    EXPECT_EQ(t.GetCameraName(0), "");
    EXPECT_EQ(t.GetCameraCount(), 0);
    Matrix4x4f reference{};
    // Element 5 is set to 9 because a zero matrix could not be told from one that the call had
    // reset to zero.
    reference[5] = 9.0f;
    t.GetReference(reference);
    EXPECT_EQ(reference[5], 9.0f);
    std::vector<int> uncalibrated{4};
    t.GetUncalibratedCameras(uncalibrated);
    EXPECT_EQ(uncalibrated, std::vector<int>{4});
    EXPECT_EQ(t.GetDataFolder(), "");
    EXPECT_EQ(t.SerializeJSONModel("m"), "");
}

// Records the signal each signal-taking operation receives.
class SignalRecorder : public ZarnTrackerInterface {
public:
    using ZarnTrackerInterface::ZarnTrackerInterface;
    using ZarnTrackerInterface::AddExtModel;
    using ZarnTrackerInterface::AddModel;
    using ZarnTrackerInterface::GetCalibrationData;
    using ZarnTrackerInterface::RemoveExtModel;
    using ZarnTrackerInterface::RemoveModel;
    using ZarnTrackerInterface::SetExtModelData;
    using ZarnTrackerInterface::SetExtModelID;
    using ZarnTrackerInterface::SetExtModelStatus;
    using ZarnTrackerInterface::SetModelData;
    using ZarnTrackerInterface::SetModelID;
    using ZarnTrackerInterface::SetModelStatus;

    // Declaring an override hides the base class's other overloads of that name, which is why the
    // using-declarations above are needed: without them a call such as AddModel(ModelData()) would
    // not compile. The overrides do not call the base, so these operations never reach the server.
    void AddModel(const ModelData&, ZarnSignal* s) override { Record("AddModel", s); }
    void RemoveModel(const std::string&, ZarnSignal* s) override { Record("RemoveModel", s); }
    void AddExtModel(const ModelData&, ZarnSignal* s) override { Record("AddExtModel", s); }
    void RemoveExtModel(const std::string&, ZarnSignal* s) override { Record("RemoveExtModel", s); }
    // The distinct text proves that the overload without a signal hands back the result of this
    // override.
    std::string GetCalibrationData(int, ZarnSignal* s) override {
        Record("GetCalibrationData", s);
        return "recorded";
    }
    void SetModelData(const ModelDataUpdate&, ZarnSignal* s) override { Record("SetModelData", s); }
    void SetModelStatus(const std::vector<ModelValue>&, ZarnSignal* s) override { Record("SetModelStatus", s); }
    void SetModelID(const ModelValue&, ZarnSignal* s) override { Record("SetModelID", s); }
    void SetExtModelID(const ModelValue&, ZarnSignal* s) override { Record("SetExtModelID", s); }
    void SetExtModelStatus(const std::vector<ModelValue>&, ZarnSignal* s) override { Record("SetExtModelStatus", s); }
    void SetExtModelData(const ModelDataUpdate&, ZarnSignal* s) override { Record("SetExtModelData", s); }

    // Kept in call order, which the test compares entry by entry.
    std::vector<std::pair<std::string, ZarnSignal*>> calls;

private:
    // Stores the pointer itself, since the test asks which signal object arrived and not what it
    // holds.
    void Record(const char* name, ZarnSignal* s) { calls.emplace_back(name, s); }
};

// A temporary application-data root set in VLX_APPDATA for the test's lifetime.
struct AppDataRoot {
    boost::filesystem::path root =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-appdata-%%%%-%%%%");
    // Must run before the interface under test is constructed, so declare this object first; it is
    // then also destroyed last, after the interface has stopped using the folder.
    AppDataRoot() {
        boost::filesystem::create_directories(root);
        setenv("VLX_APPDATA", root.c_str(), 1);
    }
    ~AppDataRoot() {
        unsetenv("VLX_APPDATA");
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root, ignored);
    }
};

}  // namespace

// Separates the two lifetimes: the server ends at ReleaseServer, the interface and its place in
// the count at its destructor.
TEST_F(InterfaceFixture, HoldsItsServerUntilReleaseServerAndThenAnswersEveryDefault) {
    ZarnTrackerInterface tracker(Folder(), "sim", lock, signal, instanceCount);
    ASSERT_NE(tracker.GetServer(), nullptr);
    EXPECT_EQ(tracker.GetDataFolder(), Folder());  // forwarded: the server's own answer
    tracker.ReleaseServer();
    EXPECT_EQ(instanceCount, 1);  // releasing the server leaves the interface counted
    ExpectNoServerAnswers(tracker);
    tracker.ReleaseServer();  // a second release is harmless
    // Neither the releases nor the many defaulted calls may leave the lock taken.
    EXPECT_TRUE(LockIsFree());
}

// The inner scopes decide when each destructor runs, taking the counter through 0, 1, 2, 1 and 0.
TEST_F(InterfaceFixture, CountsLiveInterfaces) {
    {
        ZarnTrackerInterface first(Folder(), "sim", lock, signal, instanceCount);
        EXPECT_EQ(instanceCount, 1);
        {
            ZarnTrackerInterface second(Folder(), "sim", lock, signal, instanceCount);
            EXPECT_EQ(instanceCount, 2);
        }
        EXPECT_EQ(instanceCount, 1);
    }
    EXPECT_EQ(instanceCount, 0);
}

// An exception that leaves a forwarded call must release the lock on its way out; otherwise one
// refused request would block the calls that come after it.
TEST_F(InterfaceFixture, LockIsFreeAfterAForwardedCallThrows) {
    ZarnTrackerInterface tracker(Folder(), "sim", lock, signal, instanceCount);
    TrackerListener listener;
    // Not initialised: the server refuses the listener.
    EXPECT_THROW(tracker.AddTrackerListener(&listener), NotInitializedException);
    EXPECT_TRUE(LockIsFree());
    EXPECT_FALSE(tracker.IsInitialized());  // the next call proceeds
    EXPECT_THROW(tracker.RemoveTrackerListener(&listener), NotInitializedException);
    EXPECT_TRUE(LockIsFree());
}

TEST_F(InterfaceFixture, EveryCallWaitsForTheInterfaceLock) {
    ZarnTrackerInterface tracker(Folder(), "sim", lock, signal, instanceCount);
    // Taken by the test's thread, so the call has to come from a second one to find the lock busy.
    std::unique_lock<std::timed_mutex> held(lock);
    auto initialized = std::async(std::launch::async, [&] { return tracker.IsInitialized(); });
    EXPECT_EQ(initialized.wait_for(100ms), std::future_status::timeout);
    // Unlock before leaving the test: the future is destroyed before held, and the destructor of a
    // std::async future waits for its task, which would still be waiting for this lock.
    held.unlock();
    ASSERT_EQ(initialized.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(initialized.get());
}

// A stuck call must not keep the server alive forever, so ReleaseServer waits for a limited time
// and then drops the server without the lock.
TEST_F(InterfaceFixture, ReleaseServerGivesUpWaitingForABusyLockAfterTwoSeconds) {
    ZarnTrackerInterface tracker(Folder(), "sim", lock, signal, instanceCount);
    std::unique_lock<std::timed_mutex> held(lock);
    const auto started = std::chrono::steady_clock::now();
    auto release = std::async(std::launch::async, [&] { tracker.ReleaseServer(); });
    ASSERT_EQ(release.wait_for(20s), std::future_status::ready) << "ReleaseServer waited without limit";
    const auto waited = std::chrono::steady_clock::now() - started;
    // The bounds bracket a two-second wait: 1900 ms allows for a little timer slack below it, and
    // 4500 ms leaves room for a slow machine while staying under the roughly five seconds of the
    // next test.
    EXPECT_GE(waited, 1900ms);  // it did wait for the lock first
    EXPECT_LT(waited, 4500ms);  // and not the longer wait of an unfinished Init
    // This thread still holds the lock here, so GetServer must answer without taking it.
    EXPECT_EQ(tracker.GetServer(), nullptr);
    // GetStatus takes the lock, so calling it before this unlock would block the test on itself.
    held.unlock();
    EXPECT_EQ(tracker.GetStatus(), TrackerStatus::kNotInitialized);
}

TEST_F(InterfaceFixture, AFailedInitStaysInitializingSoReleaseServerWaitsLonger) {
    // The constructor accepts an unknown grabber name; the failure appears only in Init.
    ZarnTrackerInterface tracker(Folder(), "no-such-grabber", lock, signal, instanceCount);
    EXPECT_FALSE(tracker.IsInitializing());
    EXPECT_THROW(tracker.Init(), TrackerException);
    // The flag survives the exception. ReleaseServer picks its time limit from this state, so
    // clearing it on failure would shorten the wait measured below.
    EXPECT_TRUE(tracker.IsInitializing());
    EXPECT_TRUE(LockIsFree());

    // Declared after tracker, so the lock is given back before the tracker's destructor runs.
    std::unique_lock<std::timed_mutex> held(lock);
    const auto started = std::chrono::steady_clock::now();
    auto release = std::async(std::launch::async, [&] { tracker.ReleaseServer(); });
    ASSERT_EQ(release.wait_for(20s), std::future_status::ready);
    // About five seconds less 100 ms of slack; a release with the ordinary two-second limit would
    // fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    EXPECT_EQ(tracker.GetServer(), nullptr);
}

// Each overload without a signal must go through the virtual overload that takes one, so that a
// derived class overriding only the latter sees both kinds of call.
TEST_F(InterfaceFixture, OverloadsWithoutSignalPassTheDefaultSignalThroughTheVirtualCall) {
    SignalRecorder tracker(Folder(), "sim", lock, signal, instanceCount);
    tracker.AddModel(ModelData());
    tracker.RemoveModel("m");
    tracker.AddExtModel(ModelData());
    tracker.RemoveExtModel("u");
    EXPECT_EQ(tracker.GetCalibrationData(2), "recorded");
    tracker.SetModelData(ModelDataUpdate());
    tracker.SetModelStatus(std::vector<ModelValue>());
    tracker.SetModelID(ModelValue());
    tracker.SetExtModelID(ModelValue());
    tracker.SetExtModelStatus(std::vector<ModelValue>());
    tracker.SetExtModelData(ModelDataUpdate());

    const std::vector<std::string> expected = {"AddModel",       "RemoveModel",   "AddExtModel",   "RemoveExtModel",
                                               "GetCalibrationData", "SetModelData", "SetModelStatus", "SetModelID",
                                               "SetExtModelID",  "SetExtModelStatus", "SetExtModelData"};
    // A fatal check, because the loop indexes calls by the length of expected.
    ASSERT_EQ(tracker.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(tracker.calls[i].first, expected[i]);
        // Compares addresses: the default has to be the very signal the fixture lent, not a copy
        // or null.
        EXPECT_EQ(tracker.calls[i].second, &signal);
    }
    EXPECT_TRUE(LockIsFree());
}

TEST_F(InterfaceFixture, EmptyDataFolderMeansTheStandardFolder) {
    AppDataRoot appData;
    ZarnTrackerInterface tracker("", "sim", lock, signal, instanceCount);
    // AppDataRoot made only the root, so the interface's constructor must have created both levels
    // below it.
    EXPECT_TRUE(boost::filesystem::is_directory(appData.root / "Kestrix" / "VLX Corvel"));
    EXPECT_EQ(tracker.GetDataFolder(), (appData.root / "Kestrix" / "VLX Corvel").string() + "/");
}

TEST_F(InterfaceFixture, TheWaitForNewPicturesLeavesTheInterfaceLockToOtherCalls) {
    vlxtest::VlxRestProcess rig;  // the simulated rig's grabber and a prepared data folder
    ZarnTrackerInterface t(rig.DataFolder() + "/", rig.AppDataRoot() + "/grabbers/sim", lock, signal, instanceCount);
    t.Init();
    ASSERT_TRUE(t.IsInitialized());
    // Paused, so nothing new comes: a set that holds pictures waits the whole ~50 ms.
    TrackerListener client;
    RawImageSet images;
    images.buffers.resize(1);
    // Shared by two threads, hence atomic; the worker clears it once the fetch has returned, which
    // ends the polling loop below.
    std::atomic<bool> waiting{true};
    auto wait = std::async(std::launch::async, [&] {
        const bool fetched = t.GetRawImages(images, &client);
        waiting = false;
        return fetched;
    });
    int lockTaken = 0;
    while (waiting.load()) {
        // Never blocks, and gives the lock straight back so that the fetch can take it again when
        // it needs to.
        if (lock.try_lock()) {
            lock.unlock();
            ++lockTaken;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(wait.get());
    // Held for the whole wait, the lock would be free only just before and after it.
    EXPECT_GE(lockTaken, 5);
    t.Shutdown();
}

TEST(TrackerInterfaceFactory, SpecialGrabberNameBuildsNothingAndAnswersTheCurrentInterface) {
    const std::string special = "2c94ac75-01ed-4aa4-a64e-c97450c785cf";
    // Expects that no interface exists yet, so a test that leaves one behind in the factory
    // earlier in the same process would break this line.
    EXPECT_EQ(TrackerInterfaceFactory::GetTrackerInterface("/unused/", special), nullptr);

    const std::shared_ptr<TrackerInterface> first = TrackerInterfaceFactory::GetTrackerInterface("/unused/", "sim");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TrackerInterfaceFactory::GetTrackerInterface("/unused/", special), first);

    // first is still held here, so the new object cannot reuse its address and the comparison of
    // pointers is meaningful.
    const std::shared_ptr<TrackerInterface> second = TrackerInterfaceFactory::GetTrackerInterface("/unused/", "sim");
    EXPECT_NE(second, first);
    EXPECT_EQ(TrackerInterfaceFactory::GetTrackerInterface("/unused/", special), second);
    // Near-misses of the special name build a new interface.
    const std::shared_ptr<TrackerInterface> third =
        TrackerInterfaceFactory::GetTrackerInterface("/unused/", "2C94AC75-01ED-4AA4-A64E-C97450C785CF");
    // The same name in capitals counts as an ordinary grabber name: the comparison is
    // case-sensitive.
    EXPECT_NE(third, second);
}

// A valid model has a name and a square edge table with one row and one column per point.
TEST(ModelData, ValidityFollowsNameAndEdgeTableShape) {
    struct Case {
        const char* name;
        ModelData model;
        bool valid;
    };
    ModelData square;
    square.name = "tool";
    // Two points need a 2 by 2 table. The off-diagonal entries are 1, the distance between the
    // points, and the diagonal holds -1.
    square.points = {{0, 0, 0, 1}, {1, 0, 0, 1}};
    square.edges = {{-1, 1}, {1, -1}};
    ModelData shortRow = square;
    // Two rows still match two points, but the second has one entry instead of two, so checking
    // the row count alone would miss it.
    shortRow.edges[1] = {1};
    ModelData missingRow = square;
    missingRow.edges.pop_back();
    ModelData unnamed = square;
    unnamed.name.clear();
    // Zero rows match zero points, so a name is enough.
    ModelData empty;
    empty.name = "empty";
    ModelData rowsWithoutPoints;
    rowsWithoutPoints.name = "x";
    // One empty row against zero points: 1 differs from 0, although the row's own length of 0 does
    // match.
    rowsWithoutPoints.edges = {{}};

    const Case cases[] = {
        {"square table", square, true},
        {"name, no points, no rows", empty, true},
        {"row count differs from point count", missingRow, false},
        {"a row too short", shortRow, false},
        {"no name", unnamed, false},
        {"a row but no points", rowsWithoutPoints, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.model.IsValid(), c.valid);
    }
}
