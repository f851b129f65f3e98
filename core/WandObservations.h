#pragma once

#include <vector>

#include <Eigen/Core>

#include "core/CalibrationWand.h"

struct CaptureData;

// One camera's wand markers in one frame, in marker order (observed pixels).
struct WandSighting {
    int camera = 0;
    std::vector<Eigen::Vector2d> markers;
};

// The cameras that saw the wand in one frame of the capture.
struct WandFrame {
    size_t captureFrame = 0;
    std::vector<WandSighting> sightings;
};

// What one camera showed over a whole capture, frame by frame.
struct CameraSightCounts {
    int empty = 0;     // no blob at all
    int wand = 0;
    int tooFew = 0;
    int tooMany = 0;
    int twoWands = 0;
    int notALine = 0;
    int unclear = 0;

    void Count(CalibrationWand::Sight sight)
    {
        switch (sight) {
        case CalibrationWand::Sight::Wand: ++wand; break;
        case CalibrationWand::Sight::TooFew: ++tooFew; break;
        case CalibrationWand::Sight::TooMany: ++tooMany; break;
        case CalibrationWand::Sight::TwoWands: ++twoWands; break;
        case CalibrationWand::Sight::NotALine: ++notALine; break;
        case CalibrationWand::Sight::Unclear: ++unclear; break;
        }
    }
};

// The wand and L-frame sightings of a capture: every camera's blobs of every frame sorted by
// what they show. Built once per solve; a value type.
struct WandObservations {
    static WandObservations FromCapture(const CaptureData& capture);

    // Frames in which at least one camera saw the wand.
    std::vector<WandFrame> frames;
    std::vector<CameraSightCounts> counts;  // per camera
    // Per camera, the blob sets of frames that show the L-frame: its marker count, not on one
    // line, and no camera sees the wand.
    std::vector<std::vector<std::vector<Eigen::Vector2d>>> frameSightings;
};
