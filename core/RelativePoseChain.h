#pragma once

#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "core/CalibrationWand.h"
#include "core/RadialTangentialLens.h"
#include "core/WandObservations.h"

// The first guess of a rig's camera poses from wand sightings: the relative pose of every
// camera pair that saw the wand together (essential matrix with RANSAC, Nistér's five-point
// solver through OpenCV), scaled by the wand's length, chained along the strongest pairs into
// the frame of one root camera. Pure; any thread.
class RelativePoseChain {
public:
    // Pairs with fewer common frames than this are not estimated.
    static constexpr int kMinPairFrames = 20;

    struct Result {
        std::vector<Eigen::Isometry3d> cameraFromRig;  // per camera; the root's is the identity
        int root = 0;
        std::vector<int> pairInliers;                  // per pair (i < j, row-major), 0 when unused
        std::string error;                             // why it failed, naming the camera
    };

    // lenses: each camera's starting lens. False when some camera cannot be joined to the root.
    static bool Estimate(const std::vector<RadialTangentialLens>& lenses, const std::vector<std::string>& names,
                         const std::vector<WandFrame>& frames, const CalibrationWand& wand, Result& result);
};
