// Start-up of the real vlx-rest binary on data folders that hold hostile or left-over files.

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/VlxRestProcess.h"

namespace fs = boost::filesystem;
using vlxtest::VlxRestProcess;
using namespace std::chrono_literals;

namespace {

bool WaitForText(const VlxRestProcess& server, const std::string& text, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if ((server.Output() + server.Errors()).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

fs::file_type TypeOf(const std::string& path) {
    boost::system::error_code ignored;
    return fs::symlink_status(path, ignored).type();
}

// The names in the folder that start with `prefix`.
std::vector<std::string> Named(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

}  // namespace

// A FIFO at any of the server's file names used to block start-up for ever.
TEST(ServerShellStartUp, NoFifoInTheDataFolderHoldsStartUp) {
    VlxRestProcess server;
    const std::string folder = server.DataFolder() + "/";
    const std::vector<std::string> names = {"models.db", "server.cfg", "otracker.ref", "corvel_sim0.cam", "vlxrack.log"};
    for (const std::string& name : names) {
        fs::remove(folder + name);
        ASSERT_EQ(mkfifo((folder + name).c_str(), 0666), 0) << name;
    }
    ASSERT_TRUE(server.Start(30000ms)) << server.Errors();
    const std::string err = server.Errors();
    for (const char* name : {"models.db", "server.cfg", "otracker.ref", "corvel_sim0.cam"}) {
        EXPECT_NE(err.find(folder + name + " is not a regular file"), std::string::npos) << name << "\n" << err;
    }
    EXPECT_NE(err.find("Mox::Log: warning opening log stream failed!"), std::string::npos) << err;
    // The camera without a usable file is reported as uncalibrated.
    EXPECT_NE(server.Output().find("sim0: download location: "), std::string::npos) << server.Output();
    EXPECT_EQ(server.Stop(), 0);

    // What could not be read is kept beside the files written over it.
    for (const std::string name : {"models.db", "server.cfg", "otracker.ref"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TypeOf(folder + name), fs::regular_file);
        const std::vector<std::string> kept = Named(folder, name + ".damaged-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(TypeOf(folder + kept[0]), fs::fifo_file);
    }
}

TEST(ServerShellStartUp, AFifoAsTheGrabberConfigurationEndsStartUpInsteadOfHangingIt) {
    VlxRestProcess server;
    const std::string grabber = server.AppDataRoot() + "/grabbers/sim.xml";
    fs::remove(grabber);
    ASSERT_EQ(mkfifo(grabber.c_str(), 0644), 0);
    EXPECT_FALSE(server.Start(30000ms));
    EXPECT_NE(server.ExitCode(), -1) << "still running: " << server.Errors();
    EXPECT_NE(server.Errors().find("Cannot load XML file at: " + grabber), std::string::npos) << server.Errors();
}

// With vlxrack.log a link, the log used to be opened through it and its target overwritten.
TEST(ServerShellStartUp, ALinkAtTheLogNameIsRefusedAndItsTargetStaysUntouched) {
    VlxRestProcess server;
    const std::string victim = server.AppDataRoot() + "/victim";
    std::ofstream(victim) << "precious\n";
    const std::string log = server.DataFolder() + "/vlxrack.log";
    fs::create_symlink(victim, log);
    ASSERT_TRUE(server.Start()) << server.Errors();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(VlxRestProcess::ReadFile(victim), "precious\n");
    EXPECT_NE(server.Errors().find(log + " is a symbolic link"), std::string::npos) << server.Errors();
}

TEST(ServerShellStartUp, TemporaryFilesLeftByAKillAreRemoved) {
    VlxRestProcess server;
    const std::string folder = server.DataFolder() + "/";
    const std::vector<std::string> leftovers = {"db.tmp", "otracker.tmp", "cfgtemp.000", "otracker.cam.tmp",
                                                "corvel_sim0.cam.tmp"};
    for (const std::string& name : leftovers) std::ofstream(folder + name) << "half a save";
    ASSERT_TRUE(server.Start()) << server.Errors();
    for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(folder + name)) << name;
    const std::string log = VlxRestProcess::ReadFile(folder + "vlxrack.log");
    EXPECT_NE(log.find("Removed the temporary file " + folder + "db.tmp"), std::string::npos) << log;
    EXPECT_EQ(server.Stop(), 0);
}

// A plug-in that hangs in its set-up used to make the server deaf to SIGTERM.
TEST(ServerShellStartUp, AStopSignalEndsAStartUpThatHangs) {
    VlxRestProcess server("sim.xml", {{std::string(VLX_BIN_DIR) + "/libvlx-simcamera.so",
                                       std::string(VLX_FIXTURE_DIR) + "/libfixture_stalling.so"},
                                      {"<name>SimCameraPlugin</name>", "<name>FixtureStallingCamera</name>"}},
                           false);
    EXPECT_FALSE(server.Start(0ms));  // only launched
    ASSERT_TRUE(WaitForText(server, "FixtureStallingCamera: configuring", 30000ms)) << server.Errors();
    const auto signalled = std::chrono::steady_clock::now();
    server.Signal(SIGTERM);
    // Ends within about a second; the deadline leaves room for a loaded machine.
    EXPECT_EQ(server.WaitForExit(10000ms), 0) << server.Output() << server.Errors();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10000ms);
    EXPECT_NE(server.Output().find("Stopping server..."), std::string::npos) << server.Output();
}
