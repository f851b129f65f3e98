// The tracker server in-process on the simulated rig: grabber search, lifecycle, run clients,
// status, raw images, settings and calibration operations.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "acquisition/CameraModel.h"
#include "acquisition/SettingsStore.h"
#include "core/TrackerProcess.h"
#include "service/ModelStore.h"
#include "service/TrackerListener.h"
#include "service/VLXException.h"
#include "service/ZarnServer.h"
#include "shell/BuildInfo.h"
#include "tests/support/VlxRestProcess.h"

namespace fs = boost::filesystem;
using Kestrix::SettingsStore;
using Kestrix::ZarnServer;
using vlxtest::VlxRestProcess;

namespace {

using Clock = std::chrono::steady_clock;

// A data folder prepared by vlx-simrig for a copy of sim.xml (with replacements) under
// <root>/grabbers/sim.xml, and the process-wide stores pointed into it. Settings keys that
// earlier servers wrote are blanked (the store merges files).
class Rig {
public:
    using Replacements = std::map<std::string, std::string>;
    // Points the process-wide SettingsStore and ModelStore at this rig's folder, so the most
    // recently built Rig decides which files both use. A test that builds a second Rig while the
    // first is alive moves them to the second folder.
    explicit Rig(const Replacements& replacements = Replacements())
        : files("sim.xml", replacements)
    {
        folder = files.DataFolder();
        // The stream is a temporary that is closed at the semicolon, so the whole file is on disk
        // before Load reads it below.
        std::ofstream(folder + "/server.cfg")
            << "[Tracking]\nModelpointsToMatch =\nMaximumBlobs =\nBlobDetectionMethod =\nStereoEpiError =\n"
               "FrameToFrameDistance =\nMaximumMismatch =\nThreePointMatching =\n[Camera]\nExposure =\n"
               "[Triggering]\nTriggerFrequency =\n";
        // Keys an earlier test of this process set stay in the process-wide store.
        SettingsStore::Instance().SetPositionFilter(0.79);
        // The two filter keys are not among the blanked ones above, so Load could not clear them.
        // They get fixed values instead, and tests can rely on 0.79 and 0.84 as the starting
        // point.
        SettingsStore::Instance().SetOrientationFilter(0.84);
        SettingsStore::Instance().Load(folder + "/server.cfg");
        Kestrix::ModelStore::Instance().Open(folder + "/models.db");
    }
    // Returned without ".xml", because the server appends the extension itself when it searches
    // for the configuration.
    std::string Grabber() const { return files.AppDataRoot() + "/grabbers/sim"; }
    std::string GrabberXml() const { return VlxRestProcess::ReadFile(Grabber() + ".xml"); }
    // Path of the installed file of one camera: "sim1" gives corvel_sim1.cam in the data folder.
    // The factory copy has the same path with ".fd" appended.
    std::string Calibration(const std::string& camera) const { return folder + "/corvel_" + camera + ".cam"; }
    // Only constructs the server. Tests that expect Init to fail, or that look at the state before
    // it, start from here, and the others use Started().
    std::unique_ptr<ZarnServer> Server(const std::string& grabber) const
    {
        return std::make_unique<ZarnServer>(folder + "/", grabber);
    }
    // An exception from Init is not caught here, so a rig that cannot start ends the calling test
    // at once.
    std::unique_ptr<ZarnServer> Started() const
    {
        auto server = Server(Grabber());
        server->Init();
        return server;
    }

    VlxRestProcess files;
    std::string folder;
};

std::string Read(const std::string& path) { return VlxRestProcess::ReadFile(path); }

// Replaces the whole file and creates the folders above it, so callers can write to paths such as
// cfg/rigtwo.xml directly. Binary mode keeps the bytes as given for later comparison.
void Write(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Runs f and checks the exception's kind, location and message.
template <typename E>
void ExpectThrow(const std::function<void()>& f, const std::string& operation, int line, const std::string& message)
{
    // The location is part of what is checked: operation "SwitchMode" with 1116 must give
    // "Kestrix::ZarnServer::SwitchMode(1116)". Changing that number in the server means changing
    // it in the tests too.
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
        // Building a std::string from a null pointer is undefined, so this stops first. An ASSERT
        // leaves only this helper, and the calling test carries on.
        ASSERT_NE(e.where(), nullptr);
        EXPECT_EQ(std::string(e.where()), "Kestrix::ZarnServer::" + operation + "(" + std::to_string(line) + ")");
    } catch (const Kestrix::VLXException& e) {
        // Handlers are tried in order, so this one sees only a VLXException that is not an E. An
        // exception from outside that family passes through to the test framework.
        ADD_FAILURE() << "wrong kind: " << e.full_description();
    }
}

// Init's failure, with its message.
std::string InitFailure(ZarnServer& server)
{
    // Only TrackerException is turned into text. Any other kind leaves the helper and fails the
    // test as an unexpected exception.
    try {
        server.Init();
    } catch (const Kestrix::TrackerException& e) {
        return e.what();
    }
    // An ordinary string rather than a failure of its own: the caller's comparison with the
    // expected message then fails and shows this text.
    return "no exception";
}

// Polls a condition that another thread brings about, every 20 ms for up to 8 seconds by default.
// It returns as soon as the condition holds, so the long deadline costs time only when a test
// fails.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::milliseconds(8000))
{
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
}

// Lets the calibration test tell a download that succeeded, which notifies once, from one that
// failed, which must not notify.
class CountingSignal : public Kestrix::ZarnSignal {
public:
    void Notify() override { ++notified; }
    int notified = 0;
};

// A fake sysfs tree of USB devices, pointed to by VLX_SYSFS_ROOT while it lives.
class FakeSysfs {
public:
    // The random folder name keeps test runs on one machine apart. The tree starts with an empty
    // device folder, which is the "no cameras at all" case until AddCamera is called.
    FakeSysfs()
    {
        root = (fs::temp_directory_path() / fs::unique_path("vlx-sysfs-%%%%-%%%%")).string();
        fs::create_directories(root + "/bus/usb/devices");
        setenv("VLX_SYSFS_ROOT", root.c_str(), 1);
    }
    // The variable goes first, so that nothing is pointed at a tree being deleted. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    ~FakeSysfs()
    {
        unsetenv("VLX_SYSFS_ROOT");
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Writes a device folder such as "1-1" and its interface folder "1-1:1.0", the way Linux names
    // them, with the trailing newline that sysfs values carry. The name doubles as the serial
    // number, so two cameras of one model stay distinguishable.
    void AddCamera(const std::string& name, const std::string& vendor, const std::string& product)
    {
        const std::string device = root + "/bus/usb/devices/" + name;
        Write(device + "/idVendor", vendor + "\n");
        Write(device + "/idProduct", product + "\n");
        Write(device + "/bDeviceClass", "00\n");
        Write(device + "/serial", name + "\n");
        // Device class 00 means in USB that each interface states its own class, so the camera
        // class has to be given here.
        Write(root + "/bus/usb/devices/" + name + ":1.0/bInterfaceClass", std::string(VLX_CAMERA_DEVICE_CLASS_1) + "\n");
    }

private:
    std::string root;
};

}  // namespace

// Pins the search order: the executable's folder, the data folder, then the name as given. An
// absolute path is tried in that one place only.
TEST(ZarnServerGrabber, SearchOrderAndMessages)
{
    Rig rig;
    const std::string exe = ZarnServer::ExecutableFolder();
    const std::string data = rig.folder + "/";
    // The locations field is the exact list in the message, one path per row in the order they are
    // tried.
    struct Case {
        const char* name;
        std::string grabber;
        std::string fileName;
        std::string locations;
    };
    const Case cases[] = {
        {"name", "nosuch", "nosuch.xml", exe + "/nosuch.xml\n" + rig.folder + "/nosuch.xml\nnosuch.xml\n"},
        {"folder and name", "cfg/abc", "abc.xml",
         exe + "/cfg/abc.xml\n" + rig.folder + "/cfg/abc.xml\ncfg/abc.xml\n"},
        {"absolute path", "/nonexistent/grabbers/abc", "abc.xml", "/nonexistent/grabbers/abc.xml\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = rig.Server(c.grabber);
        // The first sentence of the message names only the last path component, "abc" for
        // "cfg/abc", while the list of locations keeps the folder.
        const std::string name = fs::path(c.grabber).filename().string();
        // The text has two layers: Init's own sentence first, then the location and message of the
        // StartGrabber failure that caused it.
        EXPECT_EQ(InitFailure(*server),
                  "Could not start grabbing subsystem (" + name + "). Stopping tracking server.\n"
                  "Kestrix::ZarnServer::StartGrabber(894): Suitable grabber configuration file " +
                      c.fileName + " could not be found at the following locations:\n" + c.locations);
        // A failure in the grabber stage leaves nothing behind, unlike the failed tracker process
        // in MissingOrBrokenConfiguration, which has to be shut down.
        EXPECT_FALSE(server->IsInitialized());
    }

    // Found: by name in the data folder, by folder and name below it, by absolute path.
    Write(rig.folder + "/rigone.xml", rig.GrabberXml());
    Write(rig.folder + "/cfg/rigtwo.xml", rig.GrabberXml());
    // The elements are spelled out as std::string because a braced list in a range-for needs a
    // single element type.
    for (const std::string& grabber : {std::string("rigone"), std::string("cfg/rigtwo"), rig.Grabber()}) {
        SCOPED_TRACE(grabber);
        auto server = rig.Server(grabber);
        ASSERT_NO_THROW(server->Init());
        EXPECT_TRUE(server->IsInitialized());
        // Init does not begin tracking by itself; the server waits in Paused until a client calls
        // Start or the mode is switched.
        EXPECT_EQ(server->GetTrackerState(), TrackerProcess::Paused);
        EXPECT_EQ(server->GetCameraCount(), 4);
        server->Shutdown();
        EXPECT_FALSE(server->IsInitialized());
    }
}

// Walks one fake USB tree through three stages: no camera, one camera and two cameras. Each stage
// gets further into StartGrabber, as the numbers 854, 881 and 894 in the messages show.
TEST(ZarnServerGrabber, DefaultIsChosenByCameraDetection)
{
    Rig rig;
    const std::string exe = ZarnServer::ExecutableFolder();
    {
        // Must exist before the first Init in this block, so that detection reads the fake tree
        // and not the devices of the machine running the test.
        FakeSysfs sysfs;
        EXPECT_EQ(InitFailure(*rig.Server("default")),
                  "Could not start grabbing subsystem (default). Stopping tracking server.\n"
                  "Kestrix::ZarnServer::StartGrabber(854): Tracker not properly connected. Unable to determine "
                  "available camera devices.\n");
        sysfs.AddCamera("1-1", "2676", "ba03");  // one Basler Dart
        // An empty name goes through the same detection as "default" but is reported as "Unknown".
        // A single camera is not enough to choose a configuration.
        EXPECT_EQ(InitFailure(*rig.Server("")),
                  "Could not start grabbing subsystem (Unknown). Stopping tracking server.\n"
                  "Kestrix::ZarnServer::StartGrabber(881): Tracker not properly connected.\n");
        sysfs.AddCamera("1-2", "2676", "ba03");
        // With two matching cameras detection settles on basler_dart.xml and the ordinary search
        // runs for that file. The message still names what the caller asked for, "default".
        EXPECT_EQ(InitFailure(*rig.Server("default")),
                  "Could not start grabbing subsystem (default). Stopping tracking server.\n"
                  "Kestrix::ZarnServer::StartGrabber(894): Suitable grabber configuration file basler_dart.xml "
                  "could not be found at the following locations:\n" +
                      exe + "/basler_dart.xml\n" + rig.folder + "/basler_dart.xml\nbasler_dart.xml\n");

        // The simulator's configuration is stored under the detected name, so Init can succeed
        // with no real camera attached.
        Write(rig.folder + "/basler_dart.xml", rig.GrabberXml());
        auto server = rig.Server("default");
        ASSERT_NO_THROW(server->Init());
        EXPECT_TRUE(server->IsInitialized());
    }
}

TEST(ZarnServerGrabber, MissingOrBrokenConfiguration)
{
    Rig rig;
    Write(rig.folder + "/broken.xml", "<grabber><plugin><path>");
    // Only the beginning of the reason is compared, because the rest is the XML parser's own
    // wording.
    EXPECT_NE(InitFailure(*rig.Server("broken"))
                  .find("Kestrix::ZarnServer::StartGrabber(905): Unable to load grabber configuration file: "),
              std::string::npos);
    // Settings the plug-in refuses: it has no settings for its camera model.
    std::string refused = rig.GrabberXml();
    // 19 is the length of "<noise>0.05</noise>". If sim.xml no longer held that text, find would
    // return npos and replace would throw, so the test cannot quietly run with an unchanged file.
    refused.replace(refused.find("<noise>0.05</noise>"), 19, "<noise>1000</noise>");
    Write(rig.folder + "/refused.xml", refused);
    EXPECT_EQ(InitFailure(*rig.Server("refused")),
              "Could not start grabbing subsystem (refused). Stopping tracking server.\n"
              "Kestrix::ZarnServer::StartGrabber(925): Could not retrieve settings from grabber configuration "
              "matching the camera model.\n");

    // A plug-in that never becomes ready: the tracker process cannot be initialised.
    Rig notReady(Rig::Replacements{{"<!-- <notReady>true</notReady> -->", "<notReady>true</notReady>"}});
    // Building the second Rig has moved the stores to its folder, so this server works entirely on
    // the new data.
    auto server = notReady.Server(notReady.Grabber());
    EXPECT_EQ(InitFailure(*server),
              "Could not start tracker. Stopping tracking server.\n"
              "Kestrix::ZarnServer::StartTracker(1512): Unable to initialize tracker process.\n");
    // The grabber stage passed here and the tracker process already exists when it fails. The
    // server therefore counts as initialised, in state Error, until Shutdown clears it.
    EXPECT_TRUE(server->IsInitialized()) << "the failed tracker process stays";
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::Error);
    server->Shutdown();
    EXPECT_FALSE(server->IsInitialized());
}

TEST(ZarnServerGrabber, ConfigurationWithoutACameraPlugin)
{
    // The loader test's fixture library offers an instance of another category.
    const std::string library = std::string(VLX_BIN_DIR) + "/fixtures/libfixture_good.so";
    // The fixture library belongs to another test, so a build without it skips this test instead
    // of failing it.
    if (!fs::exists(library))
        GTEST_SKIP() << "fixture plug-in not built: " << library;
    Rig rig;
    // The library itself loads, so the failure comes from the later search for a camera plug-in
    // (916) and not from loading the configuration (905).
    Write(rig.folder + "/nocamera.xml", "<grabber><plugin><path>" + library +
                                            "</path><classes><instance><name>FixtureOther</name></instance>"
                                            "</classes></plugin></grabber>");
    EXPECT_EQ(InitFailure(*rig.Server("nocamera")),
              "Could not start grabbing subsystem (nocamera). Stopping tracking server.\n"
              "Kestrix::ZarnServer::StartGrabber(916): Could not retrieve plugin from grabber configuration matching "
              "the Kestrix::ICameraPlugin category.\n");
}

TEST(ZarnServerLifecycle, NotInitialisedServerFailsCleanly)
{
    Rig rig;
    // Built without Init on purpose; the checks below run against a server that has no tracker
    // process.
    auto server = rig.Server(rig.Grabber());
    TrackerListener listener;
    EXPECT_FALSE(server->IsInitialized());
    // The state can be asked for without an exception even now; with no tracker process the answer
    // is 7.
    EXPECT_EQ(server->GetTrackerState(), 7);
    EXPECT_EQ(server->GetStatus(), Kestrix::TrackerStatus::kErrGeneral);
    // Two groups follow: operations that need the tracker throw NotInitializedException, while
    // frame rate, Start and Pause return quietly.
    ExpectThrow<Kestrix::NotInitializedException>([&] { server->AddTrackerListener(&listener); }, "AddTrackerListener",
                                                  1492,
                                                  "Server has not been initialized. Please call Init() before adding a "
                                                  "listener.\n");
    ExpectThrow<Kestrix::NotInitializedException>([&] { server->RemoveTrackerListener(&listener); },
                                                  "RemoveTrackerListener", 1500,
                                                  "Server has not been initialized. Please call Init() before removing "
                                                  "a listener.\n");
    ExpectThrow<Kestrix::NotInitializedException>([&] { server->SetExtData(true); }, "SetExtData", 1430,
                                                  "The tracker has not been initialized.\n");
    EXPECT_THROW(server->GetCameraPoses(), Kestrix::NotInitializedException);
    EXPECT_THROW(server->CalibrationDataUpload(0, nullptr, 0), Kestrix::NotInitializedException);
    // The same 77 is refused by a started server, as the settings test shows. Without a tracker
    // the call does not throw.
    EXPECT_NO_THROW(server->SetFramerate(77.0));
    EXPECT_NO_THROW(server->Start(&listener));
    EXPECT_NO_THROW(server->Pause(&listener));
    // Shutdown has to be harmless on a server that was never initialised, and also when it is
    // called twice in a row.
    server->Shutdown();
    server->Shutdown();
}

TEST(ZarnServerLifecycle, InitTwiceAndRunClients)
{
    Rig rig;
    auto server = rig.Started();
    ASSERT_NO_THROW(server->Init());  // does nothing
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::Paused);
    // The status turns to kOk only some time after Init returns, so it is polled instead of read
    // once.
    EXPECT_TRUE(Eventually([&] { return server->GetStatus() == Kestrix::TrackerStatus::kOk; }));

    TrackerListener first;
    TrackerListener second;
    Kestrix::StoredModel external;
    external.name = "ext";
    external.uuid = Kestrix::ModelStore::NewRandomUuid();
    ASSERT_TRUE(Kestrix::ModelStore::Instance().AddExternal(external));
    server->Start(&first);
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::Tracking);
    EXPECT_TRUE(Kestrix::ModelStore::Instance().ExternalModels().empty()) << "Start while paused drops them";
    // Added a second time because the first Start has just dropped it. This time the server is
    // already tracking, so the later Start calls must leave it alone.
    ASSERT_TRUE(Kestrix::ModelStore::Instance().AddExternal(external));
    server->Start(&second);
    // If a repeated Start added the client twice, one Pause would leave an entry behind. The list
    // goes from {first, second} to {second} to empty, and only the last step pauses the tracker.
    server->Start(&first);  // once in the list
    EXPECT_EQ(Kestrix::ModelStore::Instance().ExternalModels().size(), 1u) << "kept while tracking";
    server->Pause(&first);
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::Tracking);
    server->Pause(&second);
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::Paused);
    // -1 stands for "not polled yet"; the PollStatus call that follows sets the time.
    EXPECT_EQ(server->GetLastPollTime(), -1.0);
    const Kestrix::PollReply reply = server->PollStatus();
    EXPECT_EQ(reply.bytes[0], 2);
    // The second byte carries the plug-in's status, as the test of plug-in faults shows with 8, 9
    // and 3. It is 0 while there is no fault.
    EXPECT_EQ(reply.bytes[1], 0);
    EXPECT_GT(server->GetLastPollTime(), 0.0);
}

// Runs one simulated fault per round and follows it to four places: the tracker status, the
// measured frame rate, the poll reply and the tracker state.
TEST(ZarnServerStatus, PluginStatusMapsToTrackerStatus)
{
    struct Case {
        int pluginStatus;
        int expected;
    };
    const Case cases[] = {{8, Kestrix::TrackerStatus::kDisconnected},
                          {9, Kestrix::TrackerStatus::kErrGeneral},
                          {3, Kestrix::TrackerStatus::kErrNotEnoughCamsFound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pluginStatus);
        // The replacement must match the commented-out element in sim.xml character for character.
        // The earlier start shortens the wait, and the longer duration keeps the fault present
        // through all the checks below.
        Rig rig(Rig::Replacements{{"<!-- <fault><status>8</status><start>5</start><duration>2</duration></fault> -->",
                  "<fault><status>" + std::to_string(c.pluginStatus) + "</status><start>0.5</start><duration>60</duration></fault>"}});
        auto server = rig.Started();
        TrackerListener client;
        server->Start(&client);
        EXPECT_TRUE(Eventually([&] { return server->GetStatus() == c.expected; })) << server->GetStatus();
        // While the fault lasts there is no rate to measure, which is reported as -1 and not as 0.
        EXPECT_EQ(server->GetMeasuredFramerate(), -1.0);
        EXPECT_EQ(server->PollStatus().bytes[1], c.pluginStatus);
        // Only status 8, a lost connection, makes the tracker wait for the camera to return. The
        // other two codes end in Error.
        const int state = c.pluginStatus == 8 ? TrackerProcess::CameraWait : TrackerProcess::Error;
        EXPECT_TRUE(Eventually([&] { return server->GetTrackerState() == state; })) << server->GetTrackerState();
        server->Shutdown();
    }
}

TEST(ZarnServerRawImages, RetriesOnlyForAFilledSet)
{
    Rig rig;
    auto server = rig.Started();
    TrackerListener client;
    Kestrix::RawImageSet images;
    // Paused: no record, so nothing is new for this client.
    EXPECT_TRUE(server->GetRawImages(images, &client)) << "an empty set does not wait";
    EXPECT_TRUE(images.buffers.empty());
    // One buffer is enough to make the set count as filled by an earlier call, and that is what
    // makes GetRawImages retry for a newer frame.
    images.buffers.resize(1);
    const auto start = Clock::now();
    EXPECT_FALSE(server->GetRawImages(images, &client));
    // Shows that the call really retried before giving up. There is no upper limit, since a busy
    // machine may take longer.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 50);

    // Tracking with image transfer on: the retries catch the next frame.
    server->Start(&client);
    // Transfer is switched on for two of the four cameras, which is why the set below has two
    // buffers.
    server->SetImageTransfer({0, 1});
    server->SetImageTransfer({1, 1});
    EXPECT_TRUE(Eventually([&] { return server->GetRawImages(images, &client) && images.buffers.size() == 2; }));
    EXPECT_EQ(images.width, 1280);
    EXPECT_EQ(images.height, 1024);
    ASSERT_EQ(images.buffers.size(), 2u);
    // One byte per pixel: 1280 x 1024 gives 1310720 bytes for each camera.
    EXPECT_EQ(images.buffers[0].size(), 1280u * 1024u);
    EXPECT_TRUE(server->GetRawImages(images, &client)) << "a filled set waits for the next frame";
    server->Pause(&client);
}

TEST(ZarnServerSettings, ChecksMessagesAndSettingsWrites)
{
    // Both limits get digits beyond the sixth decimal so that rounding shows further down. In
    // millionths, 10.5 is reported as 11 and 32000.4 as 32000, so the reported range stays inside
    // the plug-in's.
    Rig rig(Rig::Replacements{{"<exposureMin>0.00001</exposureMin>", "<exposureMin>0.0000105</exposureMin>"},
             {"<exposureMax>0.032</exposureMax>", "<exposureMax>0.0320004</exposureMax>"}});
    auto server = rig.Started();

    // Both ends of the range are allowed values: 0.99 itself passes, and 0.991 and -0.01 lie just
    // outside.
    EXPECT_NO_THROW(server->SetPositionFilter(0.99));
    EXPECT_DOUBLE_EQ(server->GetPositionFilter(), 0.99);
    ExpectThrow<Kestrix::OutOfRangeException>([&] { server->SetPositionFilter(0.991); }, "SetPositionFilter", 1228,
                                              "Position filter value not in range [0, 0.99] (0.991).\n");
    ExpectThrow<Kestrix::OutOfRangeException>([&] { server->SetPositionFilter(-0.01); }, "SetPositionFilter", 1228,
                                              "Position filter value not in range [0, 0.99] (-0.01).\n");
    ExpectThrow<Kestrix::OutOfRangeException>([&] { server->SetOrientationFilter(1.5); }, "SetOrientationFilter",
                                              1244, "Orientation filter value not in range [0, 0.99] (1.5).\n");
    EXPECT_DOUBLE_EQ(server->GetPositionFilter(), 0.99) << "a rejected value changes nothing";

    // No client has called Start in this test, so SwitchMode alone moves the tracker out of
    // Paused: 45 leads to PointsOnly and 46 to Tracking.
    server->SwitchMode(45);
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::PointsOnly);
    ExpectThrow<Kestrix::InvalidDataException>([&] { server->SwitchMode(5); }, "SwitchMode", 1116,
                                               "Invalid mode provided (5).\n");
    // An unknown mode must be refused before the state is touched, so the tracker stays in the
    // mode set by 45.
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::PointsOnly);
    server->SwitchMode(46);
    EXPECT_EQ(server->GetTrackerState(), TrackerProcess::Tracking);

    // An accepted rate also goes into the settings store, under the TriggerFrequency key that Rig
    // had blanked.
    server->SetFramerate(60.0);
    float rate = 0.0f;
    ASSERT_TRUE(SettingsStore::Instance().GetTriggerFrequency(rate));
    EXPECT_FLOAT_EQ(rate, 60.0f);
    ExpectThrow<Kestrix::NotSupportedException>([&] { server->SetFramerate(77.0); }, "SetFramerate", 1335,
                                                "Setting this frame rate (77 fps) is not supported on this tracker.\n");
    // Read again after the refusal: 77 is not among the rates listed below (30, 60, 100 and 120),
    // so the stored 60 must survive.
    ASSERT_TRUE(SettingsStore::Instance().GetTriggerFrequency(rate));
    EXPECT_FLOAT_EQ(rate, 60.0f) << "a refused rate is not stored";
    EXPECT_DOUBLE_EQ(server->GetFramerate(), 60.0);

    const Kestrix::CameraSettings camera = server->GetCameraSettings();
    EXPECT_FLOAT_EQ(camera.minExposure, 0.000011f);
    EXPECT_FLOAT_EQ(camera.maxExposure, 0.032f);
    EXPECT_EQ(camera.imageWidth, 1280);
    EXPECT_EQ(camera.imageHeight, 1024);
    EXPECT_EQ(camera.supportedFramerates, (std::vector<float>{30.0f, 60.0f, 100.0f, 120.0f}));
    // The exposure starts in the middle of the plug-in's range.
    EXPECT_NEAR(server->GetExposure(), (0.0000105 + 0.0320004) / 2.0, 1e-6);

    ExpectThrow<Kestrix::OutOfRangeException>([&] { server->SetShutter(5.0f); }, "SetShutter", 1031,
                                              "Supplied shutter value 5 is not within allowed range.\n");
    float exposure = -1.0f;
    // Rig blanked the Exposure key and a blank key reads as not set, so false here proves that the
    // refused 5 never reached the store.
    EXPECT_FALSE(SettingsStore::Instance().GetExposure(exposure)) << "a refused exposure is not stored";
    server->SetShutter(0.004f);
    ASSERT_TRUE(SettingsStore::Instance().GetExposure(exposure));
    EXPECT_FLOAT_EQ(exposure, 0.004f);

    server->WriteSyncConfig("");
    EXPECT_TRUE(fs::exists(rig.folder + "/RR_settings.ini"));
    EXPECT_EQ(Read(rig.folder + "/RR_settings.ini"), "");
    server->WriteSyncConfig("[Sync]\nMaster = 1\n");
    EXPECT_EQ(Read(rig.folder + "/RR_settings.ini"), "[Sync]\nMaster = 1\n");

    Kestrix::TrackingSettings tracking = server->GetTrackingSettings();
    // The StereoEpiError key is blank, so this is the default. It scales with the image height:
    // 0.0085 x 1024 is 8.704 pixels.
    EXPECT_FLOAT_EQ(tracking.stereoEpiError, static_cast<float>(0.0085 * 1024));
    tracking.maximumBlobs = 150;
    server->SetTrackingSettings(tracking);
    EXPECT_NE(Read(rig.folder + "/server.cfg").find("MaximumBlobs = 150"), std::string::npos)
        << "saved at once: " << Read(rig.folder + "/server.cfg");
    server->Shutdown();
}

// One long sequence in which each step builds on the files left by the one before. Keep the order
// when adding steps: the factory copy made early on, for example, is what the last block restores.
TEST(ZarnServerCalibration, UploadsDownloadsAndPoses)
{
    Rig rig;
    const std::string sim1 = Read(rig.Calibration("sim1"));
    // With an empty text the later comparisons against sim1 would hold for empty files too and
    // prove nothing.
    ASSERT_FALSE(sim1.empty());
    // Removed before the server starts, so that camera 2 is uncalibrated from the beginning.
    fs::remove(rig.Calibration("sim2"));
    auto server = rig.Started();
    std::vector<int> missing;
    server->GetUncalibratedCameras(missing);
    EXPECT_EQ(missing, std::vector<int>{2});

    // Missing source: nothing is staged.
    const std::string staged = rig.folder + "/otracker.cam.tmp";
    ExpectThrow<Kestrix::NotFoundException>([&] { server->CalibrationFileUpload(2, rig.folder + "/nope.cam"); },
                                            "CalibrationFileUpload", 658,
                                            "Calibration file " + rig.folder + "/nope.cam could not be found.\n");
    EXPECT_FALSE(fs::exists(staged));

    // Invalid content: refused, the installed files stay as they were, the staging file stays.
    const std::string sim0 = Read(rig.Calibration("sim0"));
    // Uploading the camera's own file changes no calibration value but creates the ".fd" copy,
    // which the checks below and the restore at the end rely on.
    server->CalibrationDataUpload(0, reinterpret_cast<const unsigned char*>(sim0.data()),
                                  static_cast<unsigned int>(sim0.size()));
    const std::string sim0Fd = Read(rig.Calibration("sim0") + ".fd");
    EXPECT_EQ(sim0Fd, sim0);
    const std::string garbage = "not a calibration\n";
    ExpectThrow<Kestrix::InvalidDataException>(
        [&] {
            server->CalibrationDataUpload(0, reinterpret_cast<const unsigned char*>(garbage.data()),
                                          static_cast<unsigned int>(garbage.size()));
        },
        "CalibrationUpload", 627, "The supplied calibration file " + staged + " could not be used for camera calibration.\n");
    // A refused upload must leave both the installed file and its factory copy alone; only the
    // staging file has taken the new content.
    EXPECT_EQ(Read(rig.Calibration("sim0")), sim0);
    EXPECT_EQ(Read(rig.Calibration("sim0") + ".fd"), sim0Fd);
    EXPECT_EQ(Read(staged), garbage);
    // The rig has cameras 0 to 3, so 9 has no name to build a file path from.
    EXPECT_THROW(server->CalibrationDataUpload(9, reinterpret_cast<const unsigned char*>(sim0.data()),
                                               static_cast<unsigned int>(sim0.size())),
                 Kestrix::NotFoundException)
        << "no such camera";
    // Guards against an unknown camera being written under an empty name.
    EXPECT_FALSE(fs::exists(rig.folder + "/corvel_.cam"));

    // Valid upload for the uncalibrated camera (sim1's file, by path): installed with its ".fd"
    // copy, and the tracker reloads: camera 2 now sits where camera 1 is.
    Write(rig.folder + "/upload.cam", sim1);
    server->CalibrationFileUpload(2, rig.folder + "/upload.cam");
    EXPECT_EQ(Read(rig.Calibration("sim2")), sim1);
    EXPECT_EQ(Read(rig.Calibration("sim2") + ".fd"), sim1);
    // Emptied first, so that the 2 left from the earlier call cannot be taken for a new answer.
    missing.clear();
    server->GetUncalibratedCameras(missing);
    EXPECT_TRUE(missing.empty());
    std::vector<Kestrix::Matrix4x4f> poses = server->GetCameraPoses();
    ASSERT_EQ(poses.size(), 4u);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(poses[2][i], poses[1][i]) << i;
    EXPECT_FLOAT_EQ(poses[0][15], 1.0f) << "row by row: the last row is 0 0 0 1";
    // Stored column by column, element 12 would hold the x translation; the zero confirms the row
    // order.
    EXPECT_FLOAT_EQ(poses[0][12], 0.0f);

    // Download: the exact bytes and one Notify.
    CountingSignal signal;
    EXPECT_EQ(server->GetCalibrationData(2, &signal), sim1);
    EXPECT_EQ(signal.notified, 1);
    // Returns the path of the installed file, where GetCalibrationData returns its content. The
    // two also word a missing file differently: "found" here, "opened" there.
    EXPECT_EQ(server->GetCalibrationFile(1), rig.Calibration("sim1"));
    fs::remove(rig.Calibration("sim3"));
    ExpectThrow<Kestrix::NotFoundException>([&] { server->GetCalibrationFile(3); }, "GetCalibrationFile", 764,
                                            "Calibration file " + rig.Calibration("sim3") + " could not be found.\n");
    ExpectThrow<Kestrix::NotFoundException>([&] { server->GetCalibrationData(3, &signal); }, "GetCalibrationData", 744,
                                            "Calibration file " + rig.Calibration("sim3") + " could not be opened.\n");
    // Still 1 from the successful download, so the failed one did not notify.
    EXPECT_EQ(signal.notified, 1);
    // Gives camera 3 a calibration again after its file was removed, since the pose checks below
    // need all four cameras and their files.
    server->CalibrationDataUpload(3, reinterpret_cast<const unsigned char*>(sim0.data()),
                                  static_cast<unsigned int>(sim0.size()));

    // Poses: one matrix fewer is refused and changes no file; the same list round-trips.
    poses = server->GetCameraPoses();
    ASSERT_EQ(poses.size(), 4u);
    // Snapshot of all four files, because a refused list must not have been applied to the first
    // few cameras either.
    std::vector<std::string> before;
    for (const char* camera : {"sim0", "sim1", "sim2", "sim3"})
        before.push_back(Read(rig.Calibration(camera)));
    // The refusal reaches the caller instead of passing for success.
    EXPECT_THROW(server->SetCameraPoses({poses[0], poses[1], poses[2]}), Kestrix::InvalidDataException);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Read(rig.Calibration("sim" + std::to_string(i))), before[static_cast<size_t>(i)]) << i;
    // Setting the poses that were just read must give them back. The tolerance allows for the way
    // through the calibration files, where the values may lose their last digits.
    server->SetCameraPoses(poses);
    const std::vector<Kestrix::Matrix4x4f> again = server->GetCameraPoses();
    ASSERT_EQ(again.size(), 4u);
    for (size_t c = 0; c < 4; ++c)
        for (size_t i = 0; i < 16; ++i)
            EXPECT_NEAR(again[c][i], poses[c][i], 1e-5) << c << "," << i;

    // Factory defaults: a changed file comes back from its ".fd" copy.
    Kestrix::Matrix4x4f moved = poses[0];
    // With rows stored one after another, element 3 is the end of the first row, the x
    // translation.
    moved[3] += 0.25f;
    // Changes the installed file but not its ".fd" copy; otherwise the restore below would bring
    // back the moved pose.
    server->SetCameraPoses({moved, poses[1], poses[2], poses[3]});
    EXPECT_NEAR(server->GetCameraPoses()[0][3], poses[0][3] + 0.25f, 1e-5);
    server->RestoreDefaultCalibration();
    EXPECT_EQ(Read(rig.Calibration("sim0")), sim0Fd);
    // The restore must also reach the running tracker, so the pose is asked from the server as
    // well as compared on disk.
    EXPECT_NEAR(server->GetCameraPoses()[0][3], poses[0][3], 1e-5);
    server->Shutdown();
}

// An acknowledged setting is on disk when the operation returns, so a crash cannot take it back.
TEST(ZarnServerStoredFiles, EverySettingIsSavedWhenItChanges)
{
    Rig rig;
    auto server = rig.Started();
    // The server is deliberately not shut down before the file is read, so a setting saved only at
    // shutdown would be missing.
    server->SetFramerate(100.0);
    server->SetShutter(0.005f);
    server->SetPositionFilter(0.5);
    server->SetOrientationFilter(0.25);
    Kestrix::CameraSettings camera = server->GetCameraSettings();
    // Differs from the 0.005 given to SetShutter, so finding 0.006 on disk shows that the camera
    // configuration was saved as well.
    camera.exposure = 0.006f;
    server->SetCameraConfiguration(camera);

    // A store of its own instead of Instance(), so it can only know values that really reached the
    // file.
    SettingsStore onDisk;  // what a restarted server reads
    ASSERT_TRUE(onDisk.Load(rig.folder + "/server.cfg"));
    float rate = 0.0f, exposure = 0.0f;
    double position = 0.0, orientation = 0.0;
    EXPECT_TRUE(onDisk.GetTriggerFrequency(rate));
    EXPECT_TRUE(onDisk.GetExposure(exposure));
    EXPECT_TRUE(onDisk.GetPositionFilter(position));
    EXPECT_TRUE(onDisk.GetOrientationFilter(orientation));
    EXPECT_FLOAT_EQ(rate, 100.0f);
    EXPECT_FLOAT_EQ(exposure, 0.006f);
    EXPECT_DOUBLE_EQ(position, 0.5);
    EXPECT_DOUBLE_EQ(orientation, 0.25);

    // The tracking loop starts from the stored filter values.
    TrackerProcess process(rig.folder + "/", nullptr, TrackerProcess::Paused);
    // The constructor was given no filter values, so these can only come from the stored settings.
    EXPECT_DOUBLE_EQ(process.GetPositionFilter(), 0.5);
    EXPECT_DOUBLE_EQ(process.GetOrientationFilter(), 0.25);

    // The process-wide store outlives this test, so the usual values are put back.
    server->SetPositionFilter(0.79);
    server->SetOrientationFilter(0.84);
    server->Shutdown();
}

// The rule of a key is the same whether the value comes from server.cfg or from a client.
TEST(ZarnServerStoredFiles, ValuesThatWouldStopTrackingAreRefusedBeforeAnyChange)
{
    Rig rig;
    auto server = rig.Started();
    const std::string before = Read(rig.folder + "/server.cfg");
    Kestrix::TrackingSettings tracking = server->GetTrackingSettings();
    // Each bad set is a copy of the valid one with a single field changed, so the refusal can only
    // be due to that field.
    Kestrix::TrackingSettings bad = tracking;
    bad.stereoEpiError = -1.0f;
    ExpectThrow<Kestrix::OutOfRangeException>([&] { server->SetTrackingSettings(bad); }, "SetTrackingSettings", 0,
                                              "Setting StereoEpiError -1 is not a positive number of pixels.\n");
    bad = tracking;
    // NaN makes every ordering comparison false, so a check written as "less than or equal to
    // zero" would let it through.
    bad.frameToFrameDistance = std::nanf("");
    EXPECT_THROW(server->SetTrackingSettings(bad), Kestrix::OutOfRangeException);
    bad = tracking;
    bad.modelpointsToMatch = 0;
    EXPECT_THROW(server->SetTrackingSettings(bad), Kestrix::OutOfRangeException);
    // Compared after all three refusals, so none of them may have written even part of its set to
    // the file.
    EXPECT_EQ(Read(rig.folder + "/server.cfg"), before);
    EXPECT_FLOAT_EQ(server->GetTrackingSettings().stereoEpiError, tracking.stereoEpiError);

    ExpectThrow<Kestrix::OutOfRangeException>([&] { server->SetPositionFilter(std::nan("")); }, "SetPositionFilter",
                                              1228, "Position filter value not in range [0, 0.99] (nan).\n");
    ExpectThrow<Kestrix::OutOfRangeException>([&] { server->SetOrientationFilter(std::nan("")); },
                                              "SetOrientationFilter", 1244,
                                              "Orientation filter value not in range [0, 0.99] (nan).\n");
    // NaN equals none of the supported rates, so it is refused as unsupported and not as out of
    // range.
    EXPECT_THROW(server->SetFramerate(std::nan("")), Kestrix::NotSupportedException);

    Kestrix::ModelData model;
    model.name = "nan";
    model.status = 1;
    // Only the middle point is bad. Points are counted from 0, so the message calls it point 1.
    model.points = {{0, 0, 0, 1}, {std::nanf(""), 0, 0, 1}, {0, 0.1f, 0, 1}};
    model.edges.assign(3, std::vector<float>(3, 0.1f));
    ExpectThrow<Kestrix::InvalidDataException>([&] { server->AddModel(model, nullptr); }, "AddModel", 449,
                                               "Supplied model data invalid: point 1 is not a finite position within 1000 m.\n");
    // Looks the model up by its name to show that the refused data was not added.
    EXPECT_THROW(server->GetModelData("nan"), Kestrix::NotFoundException);
    server->Shutdown();
}

TEST(ZarnServerStoredFiles, AModelSaveThatFailsIsAnErrorAndChangesNothing)
{
    Rig rig;
    auto server = rig.Started();
    const std::vector<std::string> names = server->GetModelList();
    // The test changes the first model in the list, so it cannot go on without one.
    ASSERT_FALSE(names.empty());
    const int id = server->GetModelID(names[0]);
    const std::string before = Read(rig.folder + "/models.db");
    // A folder in place of "db.tmp": no save can succeed.
    fs::create_directories(rig.folder + "/db.tmp/blocker");
    // The blocking folder is not empty, so even a save that tried to delete "db.tmp" as a file
    // first would fail.
    try {
        server->SetModelID({names[0], id + 1}, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const Kestrix::IOException& e) {
        const std::string message = e.what();
        // rfind with position 0 looks only at the start of the text, so this is a "begins with"
        // check.
        EXPECT_EQ(message.rfind("The model database could not be saved: ", 0), 0u) << message;
        EXPECT_NE(message.find(rig.folder + "/db.tmp"), std::string::npos) << message;
        // The system's own reason has to reach the caller, not just the fact that the save failed.
        EXPECT_NE(message.find("Is a directory"), std::string::npos) << message;
    }
    EXPECT_EQ(server->GetModelID(names[0]), id) << "memory follows the disk";
    // The model's status is 1, so 0 is a real change; the next check shows that it was not kept.
    EXPECT_THROW(server->SetModelStatus({{names[0], 0}}, nullptr), Kestrix::IOException);
    EXPECT_EQ(server->GetModelStatus(names[0]), 1);
    EXPECT_EQ(Read(rig.folder + "/models.db"), before);
    fs::remove_all(rig.folder + "/db.tmp");
    server->Shutdown();
}

// A setting whose save failed is answered with an error and not kept in memory either, so that
// neither the running server nor a later save of another setting holds the refused value.
TEST(ZarnServerStoredFiles, ASettingsSaveThatFailsIsAnErrorAndChangesNothing)
{
    Rig rig;
    auto server = rig.Started();
    // Saved while saving still works, so the refused 0.25 further down differs from the value in
    // memory and on disk.
    server->SetPositionFilter(0.5);
    const double rate = server->GetFramerate();
    const float exposure = server->GetExposure();
    const Kestrix::TrackingSettings tracking = server->GetTrackingSettings();
    const std::string before = Read(rig.folder + "/server.cfg");
    // A folder in place of "cfgtemp.000": no save can succeed.
    fs::create_directories(rig.folder + "/cfgtemp.000/blocker");
    Kestrix::TrackingSettings changed = tracking;
    changed.maximumBlobs = tracking.maximumBlobs + 7;
    Kestrix::CameraSettings camera = server->GetCameraSettings();
    camera.exposure = 0.007f;
    // Every entry asks for something other than the current value, so a refused value that was
    // kept would show. The frame rate picks 60 if the server runs at 100 and 100 otherwise, both
    // supported. The lambdas capture by reference and see the variables as they are when called.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"SetPositionFilter", [&] { server->SetPositionFilter(0.25); }},
        {"SetOrientationFilter", [&] { server->SetOrientationFilter(0.25); }},
        {"SetShutter", [&] { server->SetShutter(0.006f); }},
        {"SetFramerate", [&] { server->SetFramerate(rate == 100.0 ? 60.0 : 100.0); }},
        {"SetCameraConfiguration", [&] { server->SetCameraConfiguration(camera); }},
        {"SetTrackingSettings", [&] { server->SetTrackingSettings(changed); }},
    };
    // Read after the list is built but before any entry runs, so it is still the value from before
    // the failed changes.
    const double orientation = server->GetOrientationFilter();
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first);
        try {
            change.second();
            ADD_FAILURE() << "no exception";
        } catch (const Kestrix::IOException& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("The settings file could not be saved: ", 0), 0u) << message;
            EXPECT_NE(message.find(rig.folder + "/cfgtemp.000"), std::string::npos) << message;
        }
        // All five values are checked after every change, not just the one being set, so a setter
        // that disturbs another setting is caught as well.
        EXPECT_DOUBLE_EQ(server->GetPositionFilter(), 0.5);
        EXPECT_DOUBLE_EQ(server->GetOrientationFilter(), orientation);
        EXPECT_FLOAT_EQ(server->GetExposure(), exposure);
        EXPECT_DOUBLE_EQ(server->GetFramerate(), rate);
        EXPECT_EQ(server->GetTrackingSettings().maximumBlobs, tracking.maximumBlobs);
    }
    EXPECT_EQ(Read(rig.folder + "/server.cfg"), before);

    // The next save that works writes none of the refused values.
    fs::remove_all(rig.folder + "/cfgtemp.000");
    // Saving one setting is the moment when a refused value still held in the store would slip
    // into the file.
    server->SetPositionFilter(0.79);
    SettingsStore onDisk;
    ASSERT_TRUE(onDisk.Load(rig.folder + "/server.cfg"));
    double storedOrientation = -1.0;
    float storedExposure = 0.0f;
    std::uint32_t storedBlobs = 0;
    // A setting that was never stored successfully may be absent from the file, and that is fine.
    // Only a value that is present has to match.
    if (onDisk.GetOrientationFilter(storedOrientation)) {
        EXPECT_DOUBLE_EQ(storedOrientation, orientation);
    }
    if (onDisk.GetExposure(storedExposure)) {
        EXPECT_FLOAT_EQ(storedExposure, exposure);
    }
    if (onDisk.GetMaximumBlobs(storedBlobs)) {
        EXPECT_EQ(storedBlobs, tracking.maximumBlobs);
    }
    server->SetOrientationFilter(0.84);
    server->Shutdown();
}

// The upload applies the detector's own check, so a file it accepts is one the detector uses.
TEST(ZarnServerCalibration, AnUploadTheDetectorWouldRefuseIsRefused)
{
    Rig rig;
    auto server = rig.Started();
    const std::string sim0 = Read(rig.Calibration("sim0"));
    const std::string staged = rig.folder + "/otracker.cam.tmp";
    std::vector<int> missing;
    server->GetUncalibratedCameras(missing);
    // All cameras start out calibrated, so the camera reported missing at the end can only be the
    // one whose file is replaced there.
    ASSERT_TRUE(missing.empty());

    CameraModel model;
    // Read answers 1 on success. The variants below start from this valid model and each differs
    // from it in one respect.
    ASSERT_EQ(CameraModel::Read(rig.Calibration("sim1"), model), 1);
    CameraModel stretched = model;
    // Scaling the three values makes the axis 1.1 long instead of 1, so the matrix is no longer a
    // pure rotation with a translation.
    for (int i = 0; i < 3; ++i)
        stretched.worldFromCamera[i] *= 1.1f;  // the x axis is no longer of unit length
    CameraModel larger = model;
    // The simulated cameras deliver 1280 x 1024 images, so 8192 x 8192 is far too large and the 64
    // x 8 below far too small.
    larger.width = 8192;
    larger.height = 8192;
    // Every blob beyond 64 x 8 pixels would be dropped.
    CameraModel smaller = model;
    smaller.width = 64;
    smaller.height = 8;
    for (const CameraModel& refused : {stretched, larger, smaller}) {
        // Text produces the file in its normal format, so the upload can only be refused for the
        // values in it.
        const std::string text = CameraModel::Text(refused);
        ExpectThrow<Kestrix::InvalidDataException>(
            [&] {
                server->CalibrationDataUpload(0, reinterpret_cast<const unsigned char*>(text.data()),
                                              static_cast<unsigned int>(text.size()));
            },
            "CalibrationUpload", 627, "The supplied calibration file " + staged + " could not be used for camera calibration.\n");
        // Checked after each variant, so a refusal that still replaced the installed file is
        // reported for the variant that caused it.
        EXPECT_EQ(Read(rig.Calibration("sim0")), sim0);
    }

    // One that is already in place counts as missing: the camera contributes nothing.
    Write(rig.Calibration("sim3"), CameraModel::Text(stretched));
    // The file was written straight into place, past the upload check, and the running server must
    // notice that on the next query without a restart.
    server->GetUncalibratedCameras(missing);
    EXPECT_EQ(missing, std::vector<int>{3});
    server->Shutdown();
}
