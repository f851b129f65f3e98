#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/CalibrationCapture.h"
#include "core/WandCalibrationSolver.h"

class TrackerProcess;

namespace Kestrix {

// A wand calibration of the rig for the tracker server: the capture while the wand is waved
// (into "calibration.capture" in the data folder, the one before kept as
// "calibration.capture.1"), the solve on a thread of its own, and handing a good result to the
// installer. A failed solve changes nothing. Owned by ZarnServer.
// Thread-safe. Start, Stop, Solve and Cancel come with the server's serverLock held; the status
// getters take only `lock`. Lock order: serverLock -> TrackerProcess::processLock -> `lock` ->
// the capture's lock. The solve thread takes `lock` for short copies only and never holds it
// while the installer runs (which takes serverLock).
class WandCalibration {
public:
    enum class Phase { Idle, Capturing, Captured, Solving, Done, Failed };

    // Installs a solved calibration: throws a VLXException when it cannot (having put back
    // what it changed).
    using Installer = std::function<void(const WandCalibrationResult&)>;

    struct Status {
        Phase phase = Phase::Idle;
        std::string message;      // what happened last, for the user
        CalibrationCapture::Progress capture;
        double solveShare = 0.0;  // 0 to 1 while solving
        std::string solveStep;
        std::shared_ptr<const WandCalibrationResult> result;  // of the last solve, good or not
    };

    WandCalibration(const std::string& dataFolder, Installer installer);
    ~WandCalibration();
    WandCalibration(const WandCalibration&) = delete;
    WandCalibration& operator=(const WandCalibration&) = delete;

    static const char* PhaseName(Phase phase);
    std::string CapturePath() const { return capturePath; }

    // Starts a capture with the header's cameras, wand and L-frame; the tracker process feeds
    // it from the next frame on. Throws InvalidDataException while a solve runs and IOException
    // when the capture file cannot be written.
    void Start(TrackerProcess& process, const CaptureData& header);
    // Ends the capture; false when none was running.
    bool Stop(TrackerProcess& process);
    // Solves the last capture on the solve thread (a running capture is stopped first). Throws
    // InvalidDataException while a solve runs or when there is no capture.
    void Solve(TrackerProcess& process);
    // Ends a running capture or asks a running solve to stop; false when neither runs.
    bool Cancel(TrackerProcess& process);
    Status GetStatus() const;
    // Waits for a running solve to end (cancelling it first); for shutting down.
    void Shutdown();

private:
    void RunSolve();

    const std::string dataFolder;
    const std::string capturePath;
    const Installer installer;
    // Shared with the tracker process, which feeds it while a capture runs.
    const std::shared_ptr<CalibrationCapture> capture = std::make_shared<CalibrationCapture>();

    mutable std::mutex lock;  // guards phase, message, solveShare, solveStep, result, haveCapture
    Phase phase = Phase::Idle;
    std::string message;
    double solveShare = 0.0;
    std::string solveStep;
    std::shared_ptr<const WandCalibrationResult> result;
    bool haveCapture = false;

    std::atomic<bool> cancelSolve{false};
    std::thread solver;  // joined before the next solve starts and on Shutdown
};

}  // namespace Kestrix
