#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "acquisition/CameraModel.h"

namespace Kestrix {

struct PluginNode;

// One simulated camera: its name (which names its calibration file) and its model.
struct SimCamera {
    std::string name;
    CameraModel model;
    // Largest normalised image radius on which the lens model is still one-to-one; points
    // beyond it would fold back into the picture, which no real lens does.
    float maxNormalisedRadius = 0.0f;
};

// The simulated cameras: lens, resolution and poses, from the "cameras" settings node.
// Every field of a camera model is rounded to what a calibration file holds (six decimals),
// so the calibration files written for the rig describe its projection exactly.
// Immutable after construction; thread-safe for readers.
class SimRig {
public:
    // "cameras" node values: "count", "names" (blank-separated), "width", "height",
    // "focalLength" and "pixelSize" (mm), "scale" sx sy, "principal" cx cy (px, default the
    // image centre), "lens" radtan | fisheye, "distortion" d0 d1 d2 d3; ring layout: "radius",
    // "elevation" (of the cameras, metres), "lookAt" x y z, "startAngle" degrees. With "camera"
    // child nodes the cameras are explicit instead: each has "name", "position" and "lookAt"
    // (optionally "up"), or "pose" (16 numbers, row by row, camera to tracker), and may
    // override the lens values. Throws SimSettingsError.
    static SimRig FromSettings(const PluginNode* camerasNode);

    const std::vector<SimCamera>& Cameras() const { return cameras; }
    int Width() const { return width; }
    int Height() const { return height; }

    // Observed pixel of a tracker-coordinate point in camera `index`, and its depth along the
    // optical axis (metres); false when the point is behind the camera, outside the lens's
    // one-to-one range or not inside the picture (with one pixel to spare for interpolation).
    bool Observe(size_t index, const Eigen::Vector3d& pointInWorld, Eigen::Vector2d& pixel, double& depth) const;

private:
    std::vector<SimCamera> cameras;
    int width = 0;
    int height = 0;
};

} // namespace Kestrix
