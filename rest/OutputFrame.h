#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "service/TrackerRecords.h"

namespace Kestrix {

// One recognised target as the pose outputs send it.
struct OutputTarget {
    std::string name;  // the model's name
    std::string uuid;
    Matrix4x4f pose{};  // model to tracker coordinates, row by row
    // Filled by the relay from the above:
    std::string outputName;           // the target's name as the outputs publish it
    std::array<double, 3> position{};  // metres
    std::array<double, 4> quaternion{0.0, 0.0, 0.0, 1.0};  // x, y, z, w (Hamilton, rotates model into tracker)
};

// One tracked frame as the pose outputs see it. The vectors only grow, so that a reused frame
// copies into kept capacity: `targetCount` and `markerCount` tell how many entries are valid.
struct OutputFrame {
    double timestamp = 0.0;    // seconds, the engine's frame timestamp
    double deliveredAt = 0.0;  // wall-clock (Unix) seconds when the tracking thread delivered it
    double wallSeconds = 0.0;  // wall-clock (Unix) seconds of the measurement (filled by the relay)
    std::uint64_t frameNumber = 0;  // frames delivered since the relay was created, from 0
    std::size_t targetCount = 0;
    std::vector<OutputTarget> targets;
    std::size_t markerCount = 0;
    std::vector<std::array<float, 3>> markers;  // points of no recognised target, metres
};

}  // namespace Kestrix
