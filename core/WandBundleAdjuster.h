#pragma once

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/CalibrationWand.h"
#include "core/RadialTangentialLens.h"

// Bundle adjustment of a wand calibration (Ceres Solver, Levenberg-Marquardt with a Schur
// complement over the wand states and a Cauchy loss): every camera's pose and lens and the
// wand's position and direction in every frame, so that the wand's markers, at their known
// offsets along the bar, project onto the observed blobs. The known offsets fix the scale; one
// camera's pose fixes the frame. Pure; any thread.
class WandBundleAdjuster {
public:
    struct Camera {
        Eigen::Isometry3d cameraFromRig = Eigen::Isometry3d::Identity();
        RadialTangentialLens lens;
        bool fixedPose = false;
    };
    // The wand in one frame: its first marker and the unit direction towards the last.
    struct WandState {
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Vector3d direction = Eigen::Vector3d::UnitX();
        bool used = true;
    };
    // One camera's sighting of the wand in one frame (pixels, marker order).
    struct Observation {
        int camera = 0;
        int state = 0;
        std::vector<Eigen::Vector2d> markers;
        bool used = true;
    };
    struct Options {
        int threads = 1;
        // Called after every iteration with the share done (0 to 1); false cancels the solve.
        std::function<bool(double)> progress;
    };

    // Refines cameras and states in place; observations whose blobs do not fit are marked
    // unused, and so are states left with fewer than two cameras. False when cancelled or when
    // the solver fails (`error` says why).
    static bool Adjust(const CalibrationWand& wand, std::vector<Camera>& cameras, std::vector<WandState>& states,
                       std::vector<Observation>& observations, const Options& options, std::string& error);

    // Squared pixel error of every marker of an observation under the given camera and state.
    static std::vector<double> SquaredErrors(const CalibrationWand& wand, const Camera& camera, const WandState& state,
                                             const Observation& observation);
};
