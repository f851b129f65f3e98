#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "core/CalibrationCaptureFile.h"
#include "core/CoverageGrid.h"
#include "core/WandObservations.h"

// A wand calibration capture while it runs: takes every frame set's blobs from the tracking
// loop, writes them to the capture file at once and keeps the live figures a user waves by
// (per camera: frames that showed the wand, where in the picture its markers were, frames
// that showed the L-frame).
// Thread-safe: AddFrame comes from the tracking loop (with its processLock held), the rest
// from request threads; `lock` is taken last.
class CalibrationCapture {
public:
    // A capture holds at most this many frame sets (20 minutes at 100 fps), then stops.
    static constexpr int kMaxFrames = 120000;

    struct CameraProgress {
        std::string name;
        int lframeFrames = 0;  // frames in which it saw what could be the L-frame
        int lastBlobs = 0;     // blobs of the latest frame
        CoverageGrid coverage;
        CameraSightCounts sights;  // sights.wand: frames in which it identified the wand
    };
    struct Progress {
        bool running = false;
        int frames = 0;
        double seconds = 0.0;  // from the first to the latest frame
        std::string path;
        std::string error;     // set when writing failed or the capture filled up
        std::vector<CameraProgress> cameras;
    };

    CalibrationCapture() = default;
    CalibrationCapture(const CalibrationCapture&) = delete;
    CalibrationCapture& operator=(const CalibrationCapture&) = delete;

    // Starts a new capture into `path` (created or truncated). False, with `error`, when the
    // file cannot be written; a running capture is stopped first.
    bool Start(const std::string& path, const CaptureData& header, std::string& error);
    // One frame set: per camera, its blob centres in pixels. Ignored unless running.
    void AddFrame(double timestamp, const std::vector<std::vector<std::array<float, 2>>>& blobs);
    // Closes the file; false when the file could not be completed.
    bool Stop();
    bool IsRunning() const;
    Progress GetProgress() const;

private:
    mutable std::mutex lock;  // guards everything below
    bool running = false;
    CalibrationCaptureFile file;
    CaptureData header;
    Progress progress;
    double firstTimestamp = 0.0;
};
