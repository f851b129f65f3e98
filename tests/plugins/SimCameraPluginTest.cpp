// The simulated camera rig as the server sees it: loaded through a grabber configuration by
// the real loader and driven only through the camera plug-in contract.
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <Poco/Logger.h>

#include "tests/plugins/SimRigFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the simulated cameras through the plug-in interface and checks their ranges, pacing,
// faults, images, clutter and recorded motion. The fixture's Load puts the rig under test in
// `plugin`, usually from a scene made by WriteScene, whose overrides win over the settings already
// there. A frame set is taken in two steps: HasNewFrame has to answer true, then Fetch collects
// the set through GetFrames. Scenes with free pacing produce a set at every poll, so those tests
// can count frames, while the real-time and fault tests compare the plug-in with the steady clock.
// Truth files are written to the fixture's temporary folder and read back there.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts from an empty map, so the result holds nothing but what GetFrames put in. It does not
// poll: a caller that wants a new frame set has to see HasNewFrame return true first.
Kestrix::FrameMap Fetch(Kestrix::ICameraPlugin& plugin)
{
    Kestrix::FrameMap map;
    plugin.GetFrames(map);
    return map;
}

} // namespace

// Adds no state of its own and only gives the suite its name. Each test gets a fresh fixture,
// hence its own temporary folder and loader.
class SimCameraPlugin : public SimRigFixture {};

TEST_F(SimCameraPlugin, SimXmlLoadsAFourCameraRigWithItsRanges)
{
    // Loads the scene as it stands, without WriteScene's replacement of $XML_PATH, so the loader
    // has to resolve the library path itself.
    Load(std::string(VLX_BIN_DIR) + "/sim.xml");
    EXPECT_EQ(plugin->Category(), "Kestrix::ICameraPlugin");
    EXPECT_EQ(plugin->GetStatus(), 0);
    EXPECT_TRUE(plugin->IsReady());
    EXPECT_FALSE(plugin->IsWaiting());
    ASSERT_EQ(plugin->GetCameraCount(), 4);
    EXPECT_EQ(plugin->GetImageSourceCount(), 4);
    for (uint64_t i = 0; i < 4; ++i) {
        std::string name;
        EXPECT_EQ(plugin->GetCameraName(i, name), 0);
        EXPECT_EQ(name, "sim" + std::to_string(i));
    }
    // Index 4 is the first one past the end. A failed lookup has to report a nonzero code and
    // leave the caller's string as it was.
    std::string name = "unchanged";
    EXPECT_NE(plugin->GetCameraName(4, name), 0);
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(plugin->GetImageWidth(), 1280);
    EXPECT_EQ(plugin->GetImageHeight(), 1024);
    EXPECT_NEAR(plugin->GetModelValue(), 4.8e-6, 1e-12);
    EXPECT_NEAR(plugin->GetCameraParameter(), 6.0, 1e-6);

    std::vector<double> rates;
    plugin->GetSupportedFramerates(rates);
    EXPECT_EQ(rates, (std::vector<double>{30, 60, 100, 120}));
    EXPECT_EQ(plugin->GetFramerate(), 60.0);
    Kestrix::ExposureRange range;
    plugin->GetExposureRange(range);
    EXPECT_DOUBLE_EQ(range.min, 0.00001);
    EXPECT_DOUBLE_EQ(range.max, 0.032);
    // The starting exposure is the middle of the range: 0.00001 + 0.03199 * 0.5 = 0.016005. The
    // expectation is cast to float and compared with float tolerance because the range is held in
    // doubles.
    EXPECT_FLOAT_EQ(plugin->GetExposure(), static_cast<float>(0.00001 + (0.032 - 0.00001) * 0.5));

    std::vector<Kestrix::CameraSetRecord> sets;
    plugin->GetCameraSets(sets);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].CameraIndices(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(sets[0].imageWidth, 1280);
    EXPECT_EQ(sets[0].imageHeight, 1024);

    // Before the first frame the map still has one (empty) entry per camera.
    Kestrix::FrameMap map;
    // The planted key is no camera name. If GetFrames merged into the map instead of replacing its
    // content, the size below would be 5, not 4.
    map["stale"].timestamp = 5.0;
    plugin->GetFrames(map);
    ASSERT_EQ(map.size(), 4u);
    EXPECT_TRUE(map.at("sim0").blobs.empty());

    plugin->SetLogger(Poco::Logger::get(plugin->GetLoggerName()));
}

TEST_F(SimCameraPlugin, AcceptsOnlySupportedFrameRatesAndExposuresInRange)
{
    Load(WriteScene(""));
    // The rows of a table run in order on one plug-in, so a rejected row expects the value left by
    // the last accepted one. The second table uses the same struct, and there framerateAfter holds
    // the expected exposure.
    struct Case {
        const char* name;
        double value;
        int result;
        double framerateAfter;
    };
    // 75 is refused and leaves 120 in force. 30.0004 is accepted but stored as the listed 30.0,
    // which the exact comparison in the loop proves. Zero is then refused and leaves 30.
    const Case rates[] = {
        {"supported", 120.0, 0, 120.0},
        {"unsupported", 75.0, 1, 120.0},
        {"within rounding of a supported one", 30.0004, 0, 30.0},
        {"zero", 0.0, 1, 30.0},
    };
    for (const Case& c : rates) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plugin->SetFramerate(c.value), c.result);
        EXPECT_EQ(plugin->GetFramerate(), c.framerateAfter);
    }
    // The lower limit itself is allowed. The two rows after it are refused on either side of the
    // range, so both still expect 0.00001.
    const Case exposures[] = {
        {"inside", 0.005, 0, 0.005},
        {"the minimum", 0.00001, 0, 0.00001},
        {"above the maximum", 0.5, 1, 0.00001},
        {"negative", -1.0, 1, 0.00001},
    };
    for (const Case& c : exposures) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plugin->SetExposure(c.value), c.result);
        EXPECT_FLOAT_EQ(plugin->GetExposure(), static_cast<float>(c.framerateAfter));
    }
}

TEST_F(SimCameraPlugin, FreeRunningMakesANewFrameAtEveryPoll)
{
    Load(WriteScene("<pacing>free</pacing>"));
    // Zero stands in for the stamp before the first frame, so the first set must be stamped one
    // period after zero, about 0.016667 s.
    double previous = 0.0;
    for (int k = 1; k <= 300; ++k) {
        ASSERT_TRUE(plugin->HasNewFrame()) << k;
        Kestrix::FrameMap map = Fetch(*plugin);
        ASSERT_EQ(map.size(), 4u);
        for (const auto& entry : map)
            ASSERT_EQ(entry.second.timestamp, map.begin()->second.timestamp) << "cameras are synchronised";
        double t = map.begin()->second.timestamp;
        // Each stamp is rounded to a whole microsecond, so a difference of two can be off by up to
        // 1e-6; the extra hundredth absorbs floating-point error. At 60 Hz the first stamps are
        // 0.016667 and 0.033333, which are 0.016666 apart.
        EXPECT_NEAR(t - previous, 1.0 / 60.0, 1.01e-6) << k;
        // Whole microseconds, so the value survives a "%.6f" round trip.
        EXPECT_EQ(t, std::round(t * 1e6) / 1e6);
        previous = t;
    }
    // The new rate applies from the very next frame, and time runs on from the last stamp instead
    // of restarting: one step of 1/120 s follows the 60 Hz frames.
    ASSERT_EQ(plugin->SetFramerate(120.0), 0);
    ASSERT_TRUE(plugin->HasNewFrame());
    double t = Fetch(*plugin).begin()->second.timestamp;
    EXPECT_NEAR(t - previous, 1.0 / 120.0, 1.01e-6);
}

TEST_F(SimCameraPlugin, RealTimePacingDeliversFramesAtTheFrameRate)
{
    Load(WriteScene("<framerate>100</framerate>"));
    EXPECT_FALSE(plugin->HasNewFrame()) << "the first poll starts the cameras";
    // Taken after the poll that starts the cameras. Only differences between samples are compared
    // later, so the offset between this clock and the plug-in's stamps does not matter.
    Clock::time_point start = Clock::now();
    // Per frame set: its stamp, and the wall clock just before its poll and just after its fetch.
    struct Sample {
        double stamp, before, after;
    };
    std::vector<Sample> samples;
    while (SecondsSince(start) < 1.0) {
        // Read ahead of the poll, with the matching `after` read once the fetch is done. The
        // moment at which the frame set was chosen therefore lies between the two, however long
        // the thread was held up.
        const double before = SecondsSince(start);
        if (plugin->HasNewFrame()) {
            // The stamp is stored before the second poll below, because that poll may already
            // belong to the next period. If it does, its set is recorded too, with the same
            // `before`, which widens the bounds but keeps them valid.
            const double stamp = Fetch(*plugin).begin()->second.timestamp;
            samples.push_back({stamp, before, SecondsSince(start)});
            // The frame set is used up until the next period begins (checked below: no stamp twice).
            if (plugin->HasNewFrame())
                samples.push_back({Fetch(*plugin).begin()->second.timestamp, before, SecondsSince(start)});
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // A loaded machine may poll late and lose frame sets, as a camera would; the properties
    // below hold whatever the load.
    ASSERT_GE(samples.size(), 10u);
    const double period = 0.01;
    for (size_t i = 1; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        // On the 10 ms grid, never one period twice.
        const double periods = (samples[i].stamp - samples[i - 1].stamp) / period;
        // A repeated stamp would give 0 here. Rounding to microseconds shifts the ratio by at most
        // 1e-6 / 0.01 = 1e-4, well inside the margin of 0.001, while skipped periods give 2, 3 and
        // so on and pass.
        EXPECT_GE(periods, 0.999);
        EXPECT_NEAR(periods, std::round(periods), 1e-3);
        // Never ahead of the clock, and a late poll gets the newest period, not an old one.
        const double advance = samples[i].stamp - samples[0].stamp;
        // The longest time that can have passed runs from before the first sample to after this
        // one, the shortest from after the first to before this one. A stamp can lag its poll by
        // nearly a period, hence the slack of 1.05 periods. With the first sample at 0.010 to
        // 0.011 and this one at 0.500 to 0.501, the advance must lie between 0.4785 and 0.5015.
        EXPECT_LE(advance, samples[i].after - samples[0].before + 1.05 * period);
        EXPECT_GE(advance, samples[i].before - samples[0].after - 1.05 * period);
    }
}

TEST_F(SimCameraPlugin, PauseAndReleaseStopFramesUntilTheNextPoll)
{
    Load(WriteScene("<framerate>100</framerate>"));
    struct Case {
        const char* name;
        // A pointer to member lets both ways of stopping run through the same steps. The second
        // case starts on the plug-in that the first one stopped and restarted.
        void (Kestrix::ICameraPlugin::*stop)();
    };
    const Case cases[] = {{"pause", &Kestrix::ICameraPlugin::Pause},
                          {"release", &Kestrix::ICameraPlugin::ReleaseCameras}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point start = Clock::now();
        while (!plugin->HasNewFrame() && SecondsSince(start) < 2.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop ends on a poll that returned true, and nothing was fetched since. A frame set
        // must stay on offer until it is fetched, so polling again still gives true. A loop that
        // ran into its time limit also fails here.
        ASSERT_TRUE(plugin->HasNewFrame());
        (plugin->*c.stop)();
        // Idle comes between the stop and the next poll to show that it does not bring the cameras
        // back by itself.
        plugin->Idle();
        // Even with a period elapsed, the poll after a stop only restarts the cameras.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // The 25 ms sleep spans two and a half periods at 100 Hz, so a rig that had kept running
        // would have a frame ready by now.
        EXPECT_FALSE(plugin->HasNewFrame());
        start = Clock::now();
        while (!plugin->HasNewFrame() && SecondsSince(start) < 2.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // One period is 10 ms, so half a second is generous for a loaded machine, yet it is below
        // the loop's limit of 2 s. A loop that gave up is therefore caught.
        EXPECT_LT(SecondsSince(start), 0.5);
        Fetch(*plugin);
    }
}

TEST_F(SimCameraPlugin, FaultScheduleReportsItsStatusCodesInTurn)
{
    // The faults cut the 1.6 s of sampling into five phases: 0 until 0.3, 8 until 0.8, 0 until
    // 1.0, 5 until 1.3, then 0 again. Free pacing makes every poll outside a fault deliver a
    // frame.
    Load(WriteScene("<pacing>free</pacing>"
                    "<fault><status>8</status><start>0.3</start><duration>0.5</duration></fault>"
                    "<fault><status>5</status><start>1.0</start><duration>0.3</duration></fault>"));
    struct Phase {
        int status;
        double start;
        double end;
    };
    std::vector<Phase> phases;
    // This clock starts only after Load has returned, so it may differ slightly from the
    // schedule's own start. The final checks compare durations, not start times, for that reason.
    Clock::time_point start = Clock::now();
    while (SecondsSince(start) < 1.6) {
        int status = plugin->GetStatus();
        double now = SecondsSince(start);
        bool waiting = plugin->IsWaiting();
        bool ready = plugin->IsReady();
        bool frame = plugin->HasNewFrame();
        // If the status changed while the four calls ran, their answers may belong to two
        // different phases, so such a sample is not compared. It still counts for the phase list.
        if (status == plugin->GetStatus()) {
            // Only status 8 means waiting and only 0 means ready. During status 5 the plug-in is
            // neither, and no frame comes in either fault.
            EXPECT_EQ(waiting, status == 8);
            EXPECT_EQ(ready, status == 0);
            EXPECT_EQ(frame, status == 0) << "status " << status;
        }
        // A change of status opens a new phase, and every sample extends the current one. A
        // measured phase thus runs from its first to its last sample, normally about one sampling
        // interval shorter than the real one.
        if (phases.empty() || phases.back().status != status)
            phases.push_back({status, now, now});
        phases.back().end = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Must be fatal, because the checks below index phases 0 to 4 directly.
    ASSERT_EQ(phases.size(), 5u);
    const int expected[] = {0, 8, 0, 5, 0};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(phases[i].status, expected[i]);
    EXPECT_NEAR(phases[1].end - phases[1].start, 0.5, 0.15);
    EXPECT_NEAR(phases[3].end - phases[3].start, 0.3, 0.15);
}

TEST_F(SimCameraPlugin, NotReadyModeDeliversNothingWithoutAnErrorStatus)
{
    Load(WriteScene("<pacing>free</pacing><notReady>true</notReady>"));
    EXPECT_FALSE(plugin->IsReady());
    EXPECT_EQ(plugin->GetStatus(), 0);
    EXPECT_FALSE(plugin->IsWaiting());
    // With free pacing an ordinary rig has a frame at every poll, so ten refusals show that
    // notReady takes precedence. Since the status stays 0, a caller can learn of this state only
    // from IsReady.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(plugin->HasNewFrame());
    EXPECT_EQ(plugin->GetCameraCount(), 4);
}

TEST_F(SimCameraPlugin, BadSettingsLeaveThePluginUnconfigured)
{
    struct Case {
        const char* name;
        std::string overrides;
    };
    // Each row spoils one thing and leaves the remaining settings to sim.xml. The duplicate name
    // works because the scene already has a TargetA and the override adds a second.
    const Case cases[] = {
        {"noise not a number", "<noise>lots</noise>"},
        {"negative noise", "<noise>-1</noise>"},
        {"unknown pacing", "<pacing>fast</pacing>"},
        {"frame rate not supported", "<framerate>75</framerate>"},
        {"exposure outside its range", "<exposure>1</exposure>"},
        {"unknown motion", "<target><name>X</name><points>0 0 0</points><motion><type>spiral</type></motion></target>"},
        {"missing trajectory file",
         "<target><name>X</name><points>0 0 0</points><motion><type>trajectory</type><file>/nonexistent/t.txt</file>"
         "</motion></target>"},
        {"point with two numbers", "<target><name>X</name><points>0 0 0; 1 2</points></target>"},
        {"target name used twice", "<target><name>TargetA</name><points>0 0 0</points></target>"},
        {"target name with a comma", "<target><name>a,b</name><points>0 0 0</points></target>"},
        {"camera name with a slash", "<cameras><names>a/b c d e</names></cameras>"},
        {"names not matching the count", "<cameras><count>3</count><names>a b</names></cameras>"},
        {"camera at its target", "<cameras><camera><position>0 0 1</position><lookAt>0 0 1</lookAt></camera></cameras>"},
        {"zero fault status", "<fault><status>0</status></fault>"},
        {"truth file in a missing folder", "<truthFile>/nonexistent/folder/truth.csv</truthFile>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Load itself must succeed, since it asserts exactly one instance. Bad settings therefore
        // have to yield a plug-in that reports its state, not a failure of the loader.
        Load(WriteScene(c.overrides));
        EXPECT_EQ(plugin->GetModelValue(), -1.0);
        EXPECT_EQ(plugin->GetStatus(), 4);
        EXPECT_FALSE(plugin->IsReady());
        EXPECT_FALSE(plugin->HasNewFrame());
        EXPECT_EQ(plugin->GetCameraCount(), 0);
        EXPECT_TRUE(Fetch(*plugin).empty());
        // Both values are acceptable on a configured rig, so the refusal can only come from the
        // missing configuration.
        EXPECT_NE(plugin->SetFramerate(60.0), 0);
        EXPECT_NE(plugin->SetExposure(0.01), 0);
    }
}

TEST_F(SimCameraPlugin, ImagesShowTheBlobsOfCamerasWithTransferOn)
{
    Load(WriteScene("<pacing>free</pacing><noise>0</noise><spurious>2</spurious>"));
    Kestrix::ImageMap images;
    ASSERT_TRUE(plugin->HasNewFrame());
    Kestrix::FrameMap frames = Fetch(*plugin);
    // Holds `images` by reference, so each call sees the latest GetImages result. The map is
    // walked in key order, which fixes the order of the names compared below.
    auto withPixels = [&images] {
        std::vector<std::string> names;
        for (const auto& entry : images)
            if (entry.second.HasPixels())
                names.push_back(entry.first);
        return names;
    };
    // A leftover entry that GetImages has to remove: if it stayed, there would be five entries.
    images["gone"] = CameraImage(4, 4);
    plugin->GetImages(images);
    // One entry per camera, so the map can be walked by camera index; pixels only with transfer on.
    EXPECT_EQ(images.size(), 4u);
    EXPECT_TRUE(withPixels().empty()) << "no transfer switched on";

    // Transfer can be switched by name or by index, and index 2 is sim2. Index 99 has no camera
    // and must change nothing. The switches act on the current frame set, as no new poll precedes
    // the next GetImages.
    plugin->SetImageTransfer("sim1", true);
    plugin->SetImageTransferByIndex(2, true);
    plugin->SetImageTransferByIndex(99, true);
    plugin->GetImages(images);
    ASSERT_EQ(withPixels(), (std::vector<std::string>{"sim1", "sim2"}));
    for (const char* name : {"sim1", "sim2"}) {
        SCOPED_TRACE(name);
        const CameraImage& image = images.at(name);
        ASSERT_EQ(image.width, 1280);
        ASSERT_EQ(image.height, 1024);
        ASSERT_TRUE(image.HasPixels());
        EXPECT_EQ(image.timestamp, frames.at(name).timestamp);
        EXPECT_EQ(image.frameNumber, 0);
        const std::vector<Kestrix::BlobRecord>& blobs = frames.at(name).blobs;
        ASSERT_FALSE(blobs.empty());
        size_t bright = 0;
        for (const Kestrix::BlobRecord& blob : blobs) {
            // Pixels are one byte each, row after row without padding. A blob at x 100.4, y 20.6
            // is looked up in row 21, column 100, at offset 21 * 1280 + 100 = 26980.
            uint8_t centre = image.Pixels()[std::lround(blob.y) * 1280 + std::lround(blob.x)];
            bright += centre > 200 ? 1 : 0;
        }
        EXPECT_EQ(bright, blobs.size());
        // The background has the value 12. Of 1280 * 1024 = 1310720 pixels more than 1297612 must
        // have it, which leaves about one percent for the disks.
        size_t dark = 0;
        for (size_t i = 0; i < image.PixelCount(); ++i)
            dark += image.Pixels()[i] == 12 ? 1 : 0;
        EXPECT_GT(dark, image.PixelCount() * 99 / 100) << "a dark background";
    }

    // Switching one camera off empties its entry; a shorter exposure gives dimmer disks.
    plugin->SetImageTransfer("sim1", false);
    Kestrix::ExposureRange range;
    plugin->GetExposureRange(range);
    // An eighth of the range gives 0.00400875 s, about a quarter of the starting 0.016005 s.
    ASSERT_EQ(plugin->SetExposure(range.min + (range.max - range.min) * 0.125), 0);
    ASSERT_TRUE(plugin->HasNewFrame());
    frames = Fetch(*plugin);
    plugin->GetImages(images);
    ASSERT_EQ(withPixels(), (std::vector<std::string>{"sim2"}));
    const CameraImage& image = images.at("sim2");
    EXPECT_EQ(image.frameNumber, 1);
    for (const Kestrix::BlobRecord& blob : frames.at("sim2").blobs) {
        int centre = image.Pixels()[std::lround(blob.y) * 1280 + std::lround(blob.x)];
        // The two limits together demand a disk that is dimmer than before but still stands out
        // from the background of 12.
        EXPECT_LT(centre, 80);
        EXPECT_GT(centre, 12);
    }
}

TEST_F(SimCameraPlugin, NoiseDropOutsAndSpuriousBlobsFollowTheirSettings)
{
    // The same scene without and with clutter; free-running frames have the same times.
    Load(WriteScene("<pacing>free</pacing><noise>0</noise>", "clean.xml"));
    // Load replaces the fixture's loader, and the plug-in belongs to that loader's library. Moving
    // the loader out first keeps the clean rig alive while the noisy one is loaded.
    std::unique_ptr<Kestrix::CameraPluginLoader> cleanLoader = std::move(loader);
    Kestrix::ICameraPlugin* clean = plugin;
    const std::string noisy = "<pacing>free</pacing><noise>0.4</noise><dropout>0.25</dropout><spurious>3</spurious>";
    Load(WriteScene(noisy + "<seed>5</seed>", "noisy.xml"));
    // A third loader is used directly because Load would discard the noisy rig. Being local, it
    // lives to the end of the test, as the `replay` pointer requires.
    Kestrix::CameraPluginLoader replayLoader;
    replayLoader.LoadPluginList(WriteScene(noisy + "<seed>5</seed>", "replay.xml"));
    std::vector<Kestrix::IPlugin*> found;
    replayLoader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
    auto* replay = dynamic_cast<Kestrix::ICameraPlugin*>(found.at(0));
    ASSERT_NE(replay, nullptr);

    size_t cleanBlobs = 0, kept = 0, extra = 0, cameraFrames = 0;
    double sumSquares = 0.0;
    for (int k = 0; k < 200; ++k) {
        // Each rig is polled exactly once per pass, so all three stay at the same frame number and
        // their blobs can be compared.
        ASSERT_TRUE(clean->HasNewFrame() && plugin->HasNewFrame() && replay->HasNewFrame());
        Kestrix::FrameMap a = Fetch(*clean), b = Fetch(*plugin), c = Fetch(*replay);
        for (const auto& entry : a) {
            const std::vector<Kestrix::BlobRecord>& ideal = entry.second.blobs;
            const std::vector<Kestrix::BlobRecord>& seen = b.at(entry.first).blobs;
            const std::vector<Kestrix::BlobRecord>& again = c.at(entry.first).blobs;
            ASSERT_EQ(seen.size(), again.size());
            for (size_t i = 0; i < seen.size(); ++i)
                ASSERT_TRUE(seen[i].x == again[i].x && seen[i].y == again[i].y) << "a seed replays its frames";
            cleanBlobs += ideal.size();
            ++cameraFrames;
            std::vector<bool> matched(seen.size(), false);
            // Each ideal blob takes the first unused noisy blob less than 3 pixels away, compared
            // as squares: an offset of (2, 2) gives 8 and matches, (3, 0) gives 9 and does not.
            // The radius is 7.5 times the noise setting, so noise alone hardly loses a match, and
            // `matched` stops one blob from being counted twice.
            for (const Kestrix::BlobRecord& p : ideal) {
                for (size_t i = 0; i < seen.size(); ++i) {
                    double dx = seen[i].x - p.x, dy = seen[i].y - p.y;
                    if (!matched[i] && dx * dx + dy * dy < 9.0) {
                        matched[i] = true;
                        ++kept;
                        sumSquares += dx * dx + dy * dy;
                        break;
                    }
                }
            }
            // What no ideal blob claimed is counted as spurious.
            for (bool m : matched)
                extra += m ? 0 : 1;
        }
    }
    ASSERT_GT(cleanBlobs, 10000u);
    // A dropout of 0.25 leaves three quarters of the ideal blobs.
    EXPECT_NEAR(double(kept) / double(cleanBlobs), 0.75, 0.02);
    // The sum holds the squared x and y errors together, so it is divided by two per kept blob to
    // give the deviation per axis. Noise of 0.4 adds about 0.32 per blob, and the root of 0.32 / 2
    // is 0.4.
    EXPECT_NEAR(std::sqrt(sumSquares / (2.0 * double(kept))), 0.4, 0.02);
    EXPECT_NEAR(double(extra) / double(cameraFrames), 3.0, 0.25);
}

TEST_F(SimCameraPlugin, TrajectoryMotionReplaysTheRecordingFromTheSceneCentre)
{
    const std::string file = std::string(VLX_SHARED_DIR) + "/data/tum-fr1-xyz-groundtruth.txt";
    if (!boost::filesystem::exists(file))
        GTEST_SKIP() << "the recorded trajectory is not present";
    std::vector<std::array<double, 4>> samples;  // t, x, y, z
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::array<double, 4> s;
            // Comment lines are dropped, and an empty or short line fails the extraction. Only the
            // first four fields are read; anything after them on the line is ignored.
            if (line[0] != '#' && fields >> s[0] >> s[1] >> s[2] >> s[3])
                samples.push_back(s);
        }
    }
    ASSERT_GT(samples.size(), 100u);
    Load(WriteScene("<pacing>free</pacing><framerate>100</framerate><truthFile>" + Path("truth.csv") +
                    "</truthFile><target><name>Recorded</name><points>0 0 0; 0.1 0 0; 0 0.08 0; 0 0 0.05</points>"
                    "<motion><type>trajectory</type><file>" + file + "</file><centre>0 0 1</centre></motion></target>"));
    ASSERT_GT(plugin->GetModelValue(), 0.0);
    for (int k = 0; k < 150; ++k) {
        ASSERT_TRUE(plugin->HasNewFrame());
        Fetch(*plugin);
    }
    std::ifstream in(Path("truth.csv"));
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.find(",pose,Recorded,") == std::string::npos)
            continue;
        std::vector<double> v;
        std::stringstream fields(line);
        std::string field;
        // Text fields become 0.0 but keep their place, so the columns stay aligned: three leading
        // fields and the 16 numbers of the matrix make 19.
        while (std::getline(fields, field, ','))
            v.push_back(std::strtod(field.c_str(), nullptr));
        ASSERT_EQ(v.size(), 19u);
        // Rig time starts at zero and the recording at its own first stamp, so adding that stamp
        // moves the pose onto the recording's time axis.
        double t = v[0] + samples[0][0];
        size_t j = 1;
        // Finds the first sample at or after t, so samples j - 1 and j enclose it. This relies on
        // rising times and on a recording longer than the 1.5 s that 150 frames cover.
        while (samples[j][0] < t)
            ++j;
        // The fraction of the way between the two samples: with samples at 10.00 and 10.04, a t of
        // 10.01 gives 0.25.
        double f = (t - samples[j - 1][0]) / (samples[j][0] - samples[j - 1][0]);
        for (int axis = 0; axis < 3; ++axis) {
            double recorded = samples[j - 1][axis + 1] + f * (samples[j][axis + 1] - samples[j - 1][axis + 1]);
            double centre = axis == 2 ? 1.0 : 0.0;
            // The matrix is stored by rows from index 3, so the translation sits at 6, 10 and 14.
            // The path is shifted to start at the centre (0, 0, 1): only the displacement from the
            // first sample counts.
            EXPECT_NEAR(v[3 + axis * 4 + 3], centre + recorded - samples[0][axis + 1], 1e-6) << "t " << v[0];
        }
        ++checked;
    }
    EXPECT_EQ(checked, 150);
}

TEST_F(SimCameraPlugin, HardSceneHasEightTargetsAndMoreBlobsThanMarkers)
{
    // The unchanged file is loaded once just to show that it configures. The copy loaded next adds
    // free pacing and a truth file, so that frames can be counted.
    Load(std::string(VLX_BIN_DIR) + "/sim-hard.xml");
    ASSERT_NE(plugin->GetModelValue(), -1.0);
    Load(WriteScene("<pacing>free</pacing><truthFile>" + Path("truth.csv") + "</truthFile>", "hard.xml",
                    "sim-hard.xml"));
    size_t blobs = 0;
    for (int k = 0; k < 50; ++k) {
        ASSERT_TRUE(plugin->HasNewFrame());
        for (const auto& entry : Fetch(*plugin))
            blobs += entry.second.blobs.size();
    }
    std::ifstream in(Path("truth.csv"));
    std::string line;
    size_t poses = 0, markers = 0;
    while (std::getline(in, line)) {
        poses += line.find(",pose,") != std::string::npos ? 1 : 0;
        markers += line.find(",marker,") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(poses, 8u * 50u);
    // 42 markers, most seen by all four cameras, plus about four spurious blobs per camera.
    EXPECT_GT(markers, 50u * 35u);
    // The limit is 50 * (140 + 8) = 7400 blobs, which allows for hidden markers and for fewer
    // spurious blobs than usual.
    EXPECT_GT(blobs, 50u * (4u * 35u + 4u * 2u));
}
