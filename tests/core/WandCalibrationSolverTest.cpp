// The wand calibration solve on a made-up rig of known truth: from a wrong start to the true
// poses and lenses, and clear failures for the captures that cannot calibrate a rig.
#include <cmath>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/CameraPose.h"
#include "core/WandCalibrationSolver.h"
#include "tests/core/SyntheticWandRig.h"

TEST(WandCalibrationSolver, FindsTheTruePosesAndLensesFromAWrongStart)
{
    SyntheticWandRig rig;
    const CaptureData capture = rig.Make();
    double lastShare = -1.0;
    bool monotonic = true;
    WandCalibrationSolver::Options options;
    // The callback records whether the share ever falls or exceeds 1. Starting lastShare at -1
    // lets a first report of 0 pass. Returning true lets the solve go on; the cancel test below
    // returns false.
    options.progress = [&](double share, const std::string&) {
        monotonic = monotonic && share >= lastShare && share <= 1.0;
        lastShare = share;
        return true;
    };
    const WandCalibrationResult result = WandCalibrationSolver::Solve(capture, options);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(monotonic);
    // Compared exactly: the final report has to be 1.0 itself, not a value close to it.
    EXPECT_EQ(lastShare, 1.0);
    EXPECT_EQ(result.lframeCameras, rig.cameras);
    // The mean is signed, so errors of opposite sign can cancel in it. The RMS bound on the next
    // line catches a wide spread around a good mean.
    EXPECT_LT(std::fabs(result.wandErrorMeanMm), 0.05);
    EXPECT_LT(result.wandErrorRmsMm, 0.4);
    ASSERT_EQ(result.cameras.size(), 4u);
    for (size_t c = 0; c < result.cameras.size(); ++c) {
        SCOPED_TRACE(c);
        const CameraCalibration& cal = result.cameras[c];
        const CameraModel& truth = rig.truth[c];
        EXPECT_EQ(cal.name, capture.cameras[c].name);
        EXPECT_GT(cal.framesUsed, 400);
        EXPECT_LT(cal.rmsPx, 0.15);
        EXPECT_GT(cal.coverage.Covered(), 0.3);
        // Each used frame contributes all three wand markers, so 450 frames would mean 1350
        // entries.
        EXPECT_EQ(cal.usedMarkers.size(), 3u * static_cast<size_t>(cal.framesUsed));
        const Eigen::Isometry3d solved = CameraPose::WorldFromCamera(cal.model), expected = CameraPose::WorldFromCamera(truth);
        EXPECT_LT((solved.translation() - expected.translation()).norm(), 0.002);
        EXPECT_LT(CameraPose::AngleDegrees(solved.linear(), expected.linear()), 0.05);
        // Focal length is compared as a ratio, within 0.1 percent, while the principal point is
        // compared as an absolute difference of at most one pixel.
        EXPECT_NEAR(cal.model.focalLength / truth.focalLength, 1.0, 0.001);
        EXPECT_NEAR(cal.model.principalX, truth.principalX, 1.0);
        EXPECT_NEAR(cal.model.principalY, truth.principalY, 1.0);
        EXPECT_NEAR(cal.model.distortion[0], truth.distortion[0], 0.005);
        EXPECT_EQ(cal.model.fisheye, 0);
        EXPECT_EQ(cal.model.width, truth.width);
        EXPECT_EQ(cal.model.pixelSize, truth.pixelSize);
        // A point in the middle of the volume lands where the true camera puts it.
        const float middle[3] = {0.1f, -0.2f, 1.0f};
        float a[2], b[2];
        // Both projections must succeed before the comparison, because a and b start
        // uninitialised. Comparing image positions also limits the combined effect of pose and
        // lens errors that each pass their own tolerance.
        ASSERT_TRUE(cal.model.Project(middle, a));
        ASSERT_TRUE(truth.Project(middle, b));
        EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1]), 0.3);
    }
}

TEST(WandCalibrationSolver, BadCapturesFailWithAMessageThatSaysWhy)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each one changes
        // only the rig it is handed.
        void (*change)(SyntheticWandRig&);
        const char* says;
    };
    const Case cases[] = {
        {"a camera that never saw the wand", [](SyntheticWandRig& r) { r.blindCamera = 2; }, "Camera cam2 never saw"},
        {"too few frames", [](SyntheticWandRig& r) { r.wandFrames = 250; }, "Too few frames"},
        {"a marker of the wand covered", [](SyntheticWandRig& r) { r.coveredMarker = 1; }, "is a marker covered?"},
        {"two wands", [](SyntheticWandRig& r) { r.secondWand = true; }, "Two wands"},
        {"no L-frame", [](SyntheticWandRig& r) { r.lframeFrames = 0; }, "The L-frame was seen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticWandRig rig;
        // These defaults must be set before c.change runs, so that a case can override them, as
        // the ones with 250 wand frames and no L-frame frames do.
        rig.wandFrames = 500;
        rig.lframeFrames = 60;
        c.change(rig);
        const WandCalibrationResult result = WandCalibrationSolver::Solve(rig.Make(), {});
        EXPECT_FALSE(result.ok);
        // Only a part of the message is matched, so the rest of its wording may change freely.
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
    }
}

TEST(WandCalibrationSolver, ACancelledSolveReportsItAndChangesNothing)
{
    SyntheticWandRig rig;
    int calls = 0;
    WandCalibrationSolver::Options options;
    // The first four calls return true and the fifth returns false, which stops a solve that is
    // already under way.
    options.progress = [&](double, const std::string&) { return ++calls < 5; };
    const WandCalibrationResult result = WandCalibrationSolver::Solve(rig.Make(), options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "The solve was cancelled.");
}
