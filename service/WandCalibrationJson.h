#pragma once

#include <string>

#include "service/WandCalibration.h"

struct WandCalibrationResult;

namespace Kestrix {

// The JSON texts of a wand calibration: its status while it runs (phase, capture progress per
// camera with the coverage grid, solve progress, the last result) and the quality report of a
// result (per camera reprojection RMS, frames, coverage and the solved lens and pose; for the
// rig the wand length error and the L-frame fit). Pure; any thread.
class WandCalibrationJson {
public:
    // {"CalibrationStatus": {...}}
    static std::string Status(const WandCalibration::Status& status);
    // {"CalibrationResult": {...}}
    static std::string Result(const WandCalibrationResult& result);
};

}  // namespace Kestrix
