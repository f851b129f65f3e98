#pragma once

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "acquisition/CameraModel.h"
#include "core/CoverageGrid.h"
#include "core/WandObservations.h"

struct CaptureData;

// One camera's part of a wand calibration.
struct CameraCalibration {
    std::string name;
    CameraModel model;                  // the solved calibration, pose in the L-frame's coordinates
    int framesSeen = 0;                 // frames in which the camera identified the wand
    int framesUsed = 0;                 // of those, used by the solve
    double rmsPx = 0.0;                 // reprojection RMS of the used markers
    CoverageGrid coverage;              // of the used markers
    std::vector<Eigen::Vector2f> usedMarkers;  // observed pixels, for the coverage picture
    CameraSightCounts sights;
};

// What a wand calibration found, or why it failed.
struct WandCalibrationResult {
    bool ok = false;
    std::string error;                  // set when !ok: what went wrong and what to do
    std::vector<CameraCalibration> cameras;
    int framesCaptured = 0;
    int framesUsed = 0;                 // frames that entered the bundle adjustment
    double wandErrorMeanMm = 0.0;       // triangulated end-to-end length minus the wand's
    double wandErrorRmsMm = 0.0;
    int lframeCameras = 0;              // cameras that saw the L-frame
    double lframeRmsMm = 0.0;           // fit of the triangulated L-frame markers
    double seconds = 0.0;               // wall time of the solve
};

// The whole offline solve of a wand calibration: sightings, pairwise start, bundle
// adjustment, then the L-frame for the coordinate frame. Every failure that leaves the rig
// uncalibrated comes back as a result with `ok` false and a message for the user. Pure (no
// files, no globals); any thread; one solve per call.
class WandCalibrationSolver {
public:
    // A camera needs at least this many wand frames shared with another camera.
    static constexpr int kMinFramesPerCamera = 300;
    // A longer capture is thinned to this many wand frames (two minutes at 100 fps).
    static constexpr int kMaxSolveFrames = 12000;
    // A camera whose reprojection RMS is above this has not been calibrated.
    static constexpr double kMaxRmsPx = 1.0;

    struct Options {
        int threads = 1;
        // Called now and then with the share done (0 to 1) and the step's name; false cancels.
        std::function<bool(double, const std::string&)> progress;
    };

    static WandCalibrationResult Solve(const CaptureData& capture, const Options& options);
};
