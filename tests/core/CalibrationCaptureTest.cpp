// The capture while it runs: live figures per camera, and a file that holds every frame at once.
#include <array>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/CalibrationCapture.h"
#include "tests/core/SyntheticWandRig.h"

namespace {

// Turns a stored frame into the float form that AddFrame takes. A camera without blobs still gets
// an empty list, because the position in the outer list is the camera's index.
std::vector<std::vector<std::array<float, 2>>> Blobs(const CaptureFrame& frame)
{
    std::vector<std::vector<std::array<float, 2>>> blobs;
    for (const auto& camera : frame.blobs) {
        blobs.emplace_back();
        for (const Eigen::Vector2d& b : camera)
            blobs.back().push_back({static_cast<float>(b.x()), static_cast<float>(b.y())});
    }
    return blobs;
}

}  // namespace

TEST(CalibrationCapture, CountsWhatEachCameraSawAndWritesEveryFrameAtOnce)
{
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("vlx-capture-%%%%-%%%%");
    boost::filesystem::create_directories(folder);
    const std::string path = (folder / "calibration.capture").string();
    // The rig makes 200 wand frames and 30 L-frame frames, 230 in all, and camera 3 sees nothing
    // in any of them.
    SyntheticWandRig rig;
    rig.wandFrames = 200;
    rig.lframeFrames = 30;
    rig.blindCamera = 3;
    const CaptureData made = rig.Make();

    CalibrationCapture capture;
    std::string error;
    // The folder in this path does not exist, so Start must fail. The same object is then started
    // with a good path, so a failed Start may not leave it half running.
    EXPECT_FALSE(capture.Start((folder / "missing" / "x.capture").string(), made, error));
    EXPECT_NE(error.find("could not be created"), std::string::npos) << error;
    EXPECT_FALSE(capture.IsRunning());
    ASSERT_TRUE(capture.Start(path, made, error)) << error;
    EXPECT_TRUE(capture.IsRunning());
    for (const CaptureFrame& frame : made.frames)
        capture.AddFrame(frame.timestamp, Blobs(frame));

    // Before Stop: everything is in the file already.
    CaptureData read;
    ASSERT_TRUE(CalibrationCaptureFile::Read(path, read, error)) << error;
    EXPECT_EQ(read.frames.size(), made.frames.size());

    const CalibrationCapture::Progress progress = capture.GetProgress();
    EXPECT_TRUE(progress.running);
    EXPECT_EQ(progress.frames, 230);
    // 230 frames have 229 steps of 0.01 s between them; the time runs from the first timestamp to
    // the last.
    EXPECT_NEAR(progress.seconds, 2.29, 1e-9);
    EXPECT_EQ(progress.path, path);
    ASSERT_EQ(progress.cameras.size(), 4u);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const CalibrationCapture::CameraProgress& p = progress.cameras[static_cast<size_t>(c)];
        EXPECT_EQ(p.name, "cam" + std::to_string(c));
        // A lower bound rather than an exact figure, as a camera need not identify the wand in all
        // 200 frames.
        EXPECT_GT(p.sights.wand, 150);
        EXPECT_EQ(p.lframeFrames, 30);
        EXPECT_EQ(p.lastBlobs, 3);
        int hits = 0;
        for (int n : p.coverage.Counts())
            hits += n;
        // Each sighting of the wand adds its three markers to the coverage grid. The L-frame's
        // blobs must stay out: 30 frames of three would add 90 hits.
        EXPECT_EQ(hits, 3 * p.sights.wand);
        EXPECT_EQ(p.coverage.Columns(), 10);
        EXPECT_EQ(p.coverage.Rows(), 8);
    }
    EXPECT_EQ(progress.cameras[3].sights.wand, 0);
    // L-frame frames count as empty too when the camera had no blobs, so the figure is the full
    // 230.
    EXPECT_EQ(progress.cameras[3].sights.empty, 230);

    EXPECT_TRUE(capture.Stop());
    EXPECT_FALSE(capture.IsRunning());
    // A frame that arrives after Stop must be ignored, while the figures of the finished capture
    // stay readable.
    capture.AddFrame(9.0, Blobs(made.frames[0]));
    EXPECT_EQ(capture.GetProgress().frames, 230);
    EXPECT_FALSE(capture.GetProgress().running);
    boost::filesystem::remove_all(folder);
}
