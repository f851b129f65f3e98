#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "acquisition/CameraModel.h"
#include "core/CalibrationWand.h"
#include "core/LFrame.h"

// One camera of a calibration capture: its name and the calibration it had when the capture
// started (the solve starts from its lens; its pose is not used).
struct CaptureCamera {
    std::string name;
    CameraModel start;
};

// One frame set of a capture: every camera's blob centres (pixels, as the camera reported
// them). A camera that saw more than kMaxStoredBlobs blobs keeps only their count.
struct CaptureFrame {
    double timestamp = 0.0;
    std::vector<std::vector<Eigen::Vector2d>> blobs;  // per camera
    std::vector<int> blobCounts;                      // per camera, also beyond the stored ones
};

// Everything a calibration solve needs, as captured or as read back from a capture file.
struct CaptureData {
    std::vector<CaptureCamera> cameras;
    CalibrationWand wand;
    LFrame frame;
    std::vector<CaptureFrame> frames;
};

// The capture file: a text file written line by line while the wand is waved, so that a
// capture survives a crash up to its last whole line and can be solved again offline.
//   "VLX wand capture 1"
//   "camera" index name(percent-escaped) width height pixelSize focalLength scaleX scaleY
//            principalX principalY d0 d1 d2 d3 fisheye          (one line per camera)
//   "wand" count offsets...            "lframe" count x y z ...
//   "f" timestamp then per camera: n x y ... (n < 0: -n blobs, none stored)
// One writer per file; not thread-safe (the capture holds its own lock around it).
class CalibrationCaptureFile {
public:
    static constexpr int kMaxStoredBlobs = 32;
    static constexpr size_t kMaxCameras = 32;
    static constexpr size_t kMaxFrames = 2000000;

    CalibrationCaptureFile() = default;
    CalibrationCaptureFile(const CalibrationCaptureFile&) = delete;
    CalibrationCaptureFile& operator=(const CalibrationCaptureFile&) = delete;

    // Creates or truncates the file and writes the header; false (with `error`) when it cannot.
    // A link at the path is refused, never written through.
    bool Create(const std::string& path, const CaptureData& header, std::string& error);
    // Appends one frame and hands it to the system (no fsync); false once writing failed.
    bool Append(const CaptureFrame& frame);
    // False when the file could not be completed.
    bool Close();
    bool IsOpen() const { return buffer != nullptr; }

    // Reads a whole capture. Every count is bounded before anything is allocated; a last line
    // cut short by a crash is dropped. False (with `error` naming the line) for a file that is
    // not a capture or is damaged before its last line. Only a regular file is read; a link is
    // followed only when `followLinks` is set (a file the user names, not one of the data folder).
    static bool Read(const std::string& path, CaptureData& data, std::string& error, bool followLinks = false);

private:
    std::unique_ptr<std::streambuf> buffer;  // the open file; closes it when reset
    std::ostream stream{nullptr};
    size_t cameraCount = 0;
    bool failed = false;
};
