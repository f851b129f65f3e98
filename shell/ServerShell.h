#pragma once

#include <atomic>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Mox {
class DataFolderLock;
class StopSignalWatcher;
}

namespace Kestrix {

class PoseOutputs;
class TrackerInterface;
class ZarnRestServer;

// The server's start-up, run phase and stop sequence. One per process, driven by the main
// thread; RequestStop comes from the stop-signal thread (or any other thread).
class ServerShell {
public:
    // Exit codes of vlx-rest (--help and the README list them).
    static constexpr int kExitStopped = 0;      // stopped by a stop signal
    static constexpr int kExitHelp = 1;         // --help
    static constexpr int kExitStartFailed = 2;  // start-up failed: nothing is served
    static constexpr int kExitBadCommandLine = 255;

    ServerShell();
    ~ServerShell();
    ServerShell(const ServerShell&) = delete;
    ServerShell& operator=(const ServerShell&) = delete;

    // Logging, stop signals, priority, data folder, log rotation, model store, settings,
    // working directory, version line, tracker interface, in that order. Throws when the data
    // folder cannot be created (boost::filesystem::filesystem_error) and when no file can be
    // written in it (std::runtime_error).
    void InitializeServer(const std::string& grabberName);

    // Initialises the tracker, reports uncalibrated cameras, serves HTTP until RequestStop,
    // then stops everything in order. Returns the exit code: kExitStopped after a stop signal,
    // kExitStartFailed when the tracker or the HTTP server could not start.
    int RunServer(const std::string& address, const std::string& port);

    // Clears the run flag and prints "Stopping server..."; the run phase notices at once. During
    // start-up, which may sit in a plug-in or a large file, it waits at most one second for
    // start-up to reach a point where it can stop and otherwise ends the process (every save
    // is atomic, so nothing is lost).
    void RequestStop();

    // Prints the cameras without calibration file and where to get them; nothing when all
    // are calibrated. Takes the interface lock once per query.
    static void ReportUncalibratedCameras(TrackerInterface& tracker, std::ostream& out);

    // The pose outputs' command-line values ((server.cfg key, text) pairs, already checked),
    // applied over the settings file's "Outputs" section when the run phase starts them.
    void SetOutputOptions(std::vector<std::pair<std::string, std::string>> options);

private:
    void StopHttpServer();
    // After the tracker's Init: VRPN and OSC as configured; a failure is reported, not fatal.
    void StartOutputs();
    void StopOutputs();
    // Standard error, the help hint on standard output when asked, and a log line.
    void ReportStartFailure(const std::string& description, bool withHint);
    // Start-up is over (the idle loop or the stop sequence begins); wakes a waiting RequestStop.
    void EndStartUp();

    std::atomic<bool> running{true};
    std::mutex runLock;  // guards nothing but the wait on runSignal; running is atomic
    std::condition_variable runSignal;
    std::unique_ptr<Mox::StopSignalWatcher> signalWatcher;
    std::shared_ptr<ZarnRestServer> httpServer;
    std::shared_ptr<TrackerInterface> tracker;
    std::vector<std::pair<std::string, std::string>> outputOptions;
    std::shared_ptr<PoseOutputs> outputs;
    std::atomic<bool> startingUp{true};  // waited on through runLock and runSignal
    std::unique_ptr<Mox::DataFolderLock> folderLock;  // held from start-up to destruction
};

}  // namespace Kestrix
