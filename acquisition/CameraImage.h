#pragma once

#include <cstdint>

#include "acquisition/GreyscaleImage.h"

// A camera picture with the plug-in's per-image metadata, copied unchanged between the
// plug-in's image map and the tracker's latest images. Not thread-safe.
class CameraImage : public GreyscaleImage {
public:
    CameraImage() = default;
    CameraImage(int32_t width, int32_t height) : GreyscaleImage(width, height) {}
    CameraImage(const CameraImage& other) = default;
    CameraImage(CameraImage&& other) noexcept = default;
    CameraImage& operator=(const CameraImage& other) = default;
    CameraImage& operator=(CameraImage&& other) noexcept = default;
    ~CameraImage() override;

    // Metadata of the plug-in's image entry; their meaning belongs to the plug-in
    // (the simulated rig: camera index, frame sequence number, exposure in microseconds,
    // frame timestamp in seconds).
    int32_t sourceIndex = 0;
    int64_t frameNumber = 0;
    int64_t exposureMicroseconds = 0;
    double timestamp = -1.0;
};
