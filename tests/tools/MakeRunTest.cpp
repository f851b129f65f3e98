// `make run` as a new user meets it: what it installs and builds, and that the demo data
// folder it prepares keeps what was changed over HTTP from one run to the next.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/VlxRestProcess.h"

namespace {

namespace fs = boost::filesystem;
using vlxtest::VlxRestProcess;

// The build folder this test belongs to (the parent of its bin/).
std::string BuildFolder() { return fs::path(VLX_BIN_DIR).parent_path().string(); }

// Runs make in the source tree, as its own top-level make; its standard output, or "" with
// ok false when make failed.
std::string Make(const std::string& arguments, bool& ok) {
    const std::string command = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C '" +
                                std::string(VLX_SOURCE_DIR) + "' " + arguments + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ok = false;
        return output;
    }
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    ok = pclose(pipe) == 0;
    return output;
}

} // namespace

TEST(MakeRun, InstallsAndBuildsOnlyWhatRunningNeeds) {
    bool ok = false;
    const std::string plan = Make("-n run BUILD_DIR='" + BuildFolder() + "' DEMO_ROOT=/nonexistent", ok);
    ASSERT_TRUE(ok) << plan;
    std::istringstream lines(plan);
    int installs = 0;
    int builds = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("scripts/install-deps") != std::string::npos) {
            ++installs;
            EXPECT_EQ(line.find("--test"), std::string::npos) << "test packages for make run: " << line;
        }
        if (line.find("cmake --build") != std::string::npos) {
            ++builds;
            EXPECT_NE(line.find("--target vlx-rest vlx-simcamera vlx-simrig vlx-web"), std::string::npos)
                << "make run builds more than it runs: " << line;
        }
    }
    EXPECT_EQ(installs, 1) << plan;
    EXPECT_EQ(builds, 1) << plan;
}

TEST(MakeRun, TheDemoFolderIsPreparedOnceAndKeepsWhatWasSetOverHttp) {
    VlxRestProcess server("sim.xml", {}, /*prepareDataFolder=*/false);
    const std::string prepare = "demo-folder BUILD_DIR='" + BuildFolder() + "' DEMO_ROOT='" + server.AppDataRoot() + "'";
    bool ok = false;
    const std::string first = Make(prepare, ok);
    ASSERT_TRUE(ok) << first;
    ASSERT_TRUE(fs::exists(server.DataFolder() + "/models.db")) << first;

    ASSERT_TRUE(server.Start()) << server.Errors();
    ASSERT_EQ(server.Post("SetTargetId", R"({"name": "TargetC", "id": 33})").status, 200);
    ASSERT_EQ(server.Post("SetTargetStatus", R"({"name": "TargetB", "status": false})").status, 200);
    ASSERT_EQ(server.Stop(), 0);

    // The next `make run` prepares the folder again before it starts the server.
    const std::string second = Make(prepare, ok);
    ASSERT_TRUE(ok) << second;
    ASSERT_TRUE(server.Start()) << server.Errors();
    EXPECT_NE(server.Get("SendModelID?TargetC").body.find(": 33"), std::string::npos)
        << server.Get("SendModelID?TargetC").body;
    EXPECT_NE(server.Get("GetTargetStatus?TargetB").body.find("false"), std::string::npos)
        << server.Get("GetTargetStatus?TargetB").body;
    EXPECT_NE(server.Get("GetTargetStatus?TargetA").body.find("true"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}
