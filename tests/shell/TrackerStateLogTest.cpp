/*
 * Feeds a fixed series of notices to the state log and compares the lines it leaves in a temporary
 * log file, which must be open before the first notice.
 */
#include "shell/TrackerStateLog.h"

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "shell/Log.h"

namespace fs = boost::filesystem;

namespace {

TEST(TrackerStateLog, WritesEveryStateChangeAndCameraFaultAsALogLine) {
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("vlx-statelog-%%%%-%%%%");
    fs::create_directories(folder);
    const fs::path path = folder / "vlxrack.log";
    Mox::Log::Open(path.string());
    Kestrix::TrackerStateLog log(3);  // registered while paused
    // Notice 5 enters CameraWait. Notice 6 writes a camera line but is no state of its own, so the
    // change by 3 still says "was CameraWait".
    for (int notice : {1, 5, 6, 3, 1, 4, 2, 0}) {
        log.OnStateNotice(notice);
    }
    // Closed before reading, so that all lines are in the file.
    Mox::Log::Close();

    std::ifstream in(path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        ASSERT_GT(line.size(), 16u);
        // Cuts off the varying time, leaving text that can be compared exactly.
        lines.push_back(line.substr(16));  // after the 15-character time stamp and a blank
    }
    const std::vector<std::string> expected{
        "Tracker state: Tracking (was Paused)",
        "Tracker state: CameraWait (was Tracking); the cameras stopped delivering frames, waiting for them",
        "Camera: the cameras deliver frames again",
        "Tracker state: Paused (was CameraWait)",
        "Tracker state: Tracking (was Paused)",
        "Tracker state: Error (was Tracking); the camera plug-in reports a fault, see SystemCheck",
        "Tracker state: PointsOnly (was Error)",
        "Tracker state: Training (was PointsOnly)",
    };
    EXPECT_EQ(lines, expected);
    boost::system::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
