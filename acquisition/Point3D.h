#pragma once

#include <array>
#include <cstdint>

// One measured 3D marker point of a frame, in the reference frame (metres).
// Plain value record: copied freely between the detector, the tracker process
// and target recognition.
struct Point3D {
    std::array<float, 4> position{0.0f, 0.0f, 0.0f, 1.0f};
    // Position of the linked point of the previous frame.
    std::array<float, 4> previousPosition{0.0f, 0.0f, 0.0f, 1.0f};
    // Number of frames this point has been linked.
    int32_t age = 0;
    // Row difference of the two rectified blob positions, pixels.
    float epipolarDistance = -1.0f;
    // Index of the linked point in the previous point list.
    int32_t linkIndex = -1;
    int32_t id = -1;
    // position minus previousPosition, w = 1.
    std::array<float, 4> displacement{0.0f, 0.0f, 0.0f, 1.0f};
    // Blob indices in the pair's first and second camera.
    int32_t blobA = -1;
    int32_t blobB = -1;
    // Written by target recognition.
    int32_t assignedTarget = -1;
    int32_t assignedModelPoint = -1;
    // Stereo match value; -1 until matched.
    float matchScore = -1.0f;
};
