/*
 * Turns cameras and wand states into flat arrays of doubles that Ceres can change in place, solves
 * them in three stages and copies the results back. Adjust runs a coarse stage, a full stage and,
 * after dropping sightings that miss by too much, a final one, all through RunStage on the same
 * blocks, so each stage starts where the last one ended. The solver's cost and SquaredErrors both
 * project through ProjectMarker, so the outlier test measures the same error that the solve
 * minimises.
 */
#include "core/WandBundleAdjuster.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <ceres/ceres.h>
#include <ceres/product_manifold.h>
#include <ceres/rotation.h>
#include <ceres/sphere_manifold.h>

namespace {

// Wand states of the first, coarse stage: enough for the geometry, few enough to be quick.
constexpr size_t kCoarseStates = 1500;
// An observation is dropped when a marker misses by more than this many robust sigmas (and
// by at least kMinOutlierPx).
constexpr double kOutlierSigmas = 6.0;
// The floor keeps a very good fit from rejecting sound sightings: a sigma of 0.1 px would give a
// limit of 0.6 px, which is raised to 1.0 px.
constexpr double kMinOutlierPx = 1.0;

// Ceres holds pointers into these arrays while a problem exists, so the vector that owns the
// blocks must not be resized during a stage.
struct CameraBlock {
    double rotation[4];  // unit quaternion w, x, y, z: cameraFromRig
    double translation[3];
    RadialTangentialLens::Parameters lens;
    // Not a parameter block: the scales go into the cost as plain numbers and are not refined.
    double scaleX = 1.0, scaleY = 1.0;
};

// Position and direction share one block so that a single manifold can govern both. Spin about the
// bar is not represented, since markers on one line cannot show it.
struct StateBlock {
    double wand[6];  // first marker, unit direction
};

// A template, so that the same code runs on plain doubles for SquaredErrors and on Ceres's
// automatic differentiation type in the cost. The division by depth comes before any test, so
// callers must check the returned depth before they use u and v.
template <typename T>
void ProjectMarker(const T* rotation, const T* translation, const T* lens, double scaleX, double scaleY, const T* wand,
                   double offset, T& u, T& v, T& depth)
{
    // With the first marker at (1, 0, 2), direction (0, 1, 0) and offset 0.25, the marker lies at
    // (1, 0.25, 2). The offset is a true distance only while the direction has unit length.
    const T marker[3] = {wand[0] + T(offset) * wand[3], wand[1] + T(offset) * wand[4], wand[2] + T(offset) * wand[5]};
    T inCamera[3];
    // This Ceres function does not normalise the quaternion, so the rotation block must already
    // have unit length; the quaternion manifold in RunStage preserves it.
    ceres::UnitQuaternionRotatePoint(rotation, marker, inCamera);
    inCamera[0] += translation[0];
    inCamera[1] += translation[1];
    inCamera[2] += translation[2];
    depth = inCamera[2];
    const T x = inCamera[0] / inCamera[2];
    const T y = inCamera[1] / inCamera[2];
    RadialTangentialLens::Project(lens, scaleX, scaleY, x, y, u, v);
}

// Reprojection of the N markers of one wand sighting.
template <int N>
struct WandCost {
    // Copies the pixels and offsets into the object, so the cost does not depend on the vectors
    // afterwards. Both must hold at least N entries.
    WandCost(const std::vector<Eigen::Vector2d>& markers, const std::vector<double>& wandOffsets, double sx, double sy)
        : scaleX(sx), scaleY(sy)
    {
        for (int k = 0; k < N; ++k) {
            observed[2 * k] = markers[static_cast<size_t>(k)].x();
            observed[2 * k + 1] = markers[static_cast<size_t>(k)].y();
            offsets[k] = wandOffsets[static_cast<size_t>(k)];
        }
    }

    // Returning false tells Ceres that the residuals cannot be evaluated here: a trial step is
    // then rejected, but at the starting point the solve fails. The depth test is written in the
    // negative so that NaN is refused too.
    template <typename T>
    bool operator()(const T* rotation, const T* translation, const T* lens, const T* wand, T* residuals) const
    {
        for (int k = 0; k < N; ++k) {
            T u, v, depth;
            ProjectMarker(rotation, translation, lens, scaleX, scaleY, wand, offsets[k], u, v, depth);
            // Behind the camera: no valid step goes there.
            if (!(depth > T(1e-6)))
                return false;
            residuals[2 * k] = u - T(observed[2 * k]);
            residuals[2 * k + 1] = v - T(observed[2 * k + 1]);
        }
        return true;
    }

    double observed[2 * N];
    double offsets[N];
    double scaleX, scaleY;
};

// The problem takes ownership of the returned cost, and the cost owns its WandCost. The sizes 4,
// 3, lens and 6 must keep the order of WandCost's arguments and of the blocks given to
// AddResidualBlock.
template <int N>
ceres::CostFunction* MakeCost(const std::vector<Eigen::Vector2d>& markers, const std::vector<double>& offsets,
                              double sx, double sy)
{
    return new ceres::AutoDiffCostFunction<WandCost<N>, 2 * N, 4, 3, RadialTangentialLens::kParameterCount, 6>(
        new WandCost<N>(markers, offsets, sx, sy));
}

// Maps the run-time marker count to a size fixed at compile time. Wands of 3 to 8 markers have an
// instance; any other count gives nullptr.
ceres::CostFunction* CostFor(const std::vector<Eigen::Vector2d>& markers, const std::vector<double>& offsets, double sx,
                             double sy)
{
    switch (offsets.size()) {
    case 3: return MakeCost<3>(markers, offsets, sx, sy);
    case 4: return MakeCost<4>(markers, offsets, sx, sy);
    case 5: return MakeCost<5>(markers, offsets, sx, sy);
    case 6: return MakeCost<6>(markers, offsets, sx, sy);
    case 7: return MakeCost<7>(markers, offsets, sx, sy);
    case 8: return MakeCost<8>(markers, offsets, sx, sy);
    default: return nullptr;
    }
}

// Keeps a reference to the report function, not a copy, so the options must outlive the solve. The
// cancelled flag lets RunStage tell a user's stop from a solver failure.
class ProgressCallback : public ceres::IterationCallback {
public:
    ProgressCallback(const std::function<bool(double)>& report, double base, double span, int iterations)
        : report(report), base(base), span(span), iterations(iterations)
    {
    }
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override
    {
        if (!report)
            return ceres::SOLVER_CONTINUE;
        // Maps the iteration into the stage's slice of the progress. In the full stage (base 0.15,
        // span 0.45, 60 iterations), iteration 30 reports 0.15 + 0.45 * 0.5 = 0.375.
        const double share = std::min(1.0, static_cast<double>(summary.iteration) / iterations);
        if (!report(base + span * share)) {
            cancelled = true;
            return ceres::SOLVER_ABORT;
        }
        return ceres::SOLVER_CONTINUE;
    }
    bool cancelled = false;

private:
    const std::function<bool(double)>& report;
    double base, span;
    int iterations;
};

// The progress slices of the stages must join up: Adjust uses 0 to 0.15, 0.15 to 0.6 and 0.6 to 1.
struct Stage {
    bool distortion = true;  // the distortion terms are free
    double lossPx = 1.0;
    int iterations = 50;
    double tolerance = 1e-10;
    size_t stateStep = 1;    // every n-th state only
    double progressBase = 0.0;
    double progressSpan = 1.0;
};

// Builds a fresh problem from the blocks and leaves the refined values in them. The vectors states
// and stateInfo run in parallel. Whatever is skipped here never enters the problem, so its block
// keeps its values.
bool RunStage(const CalibrationWand& wand, std::vector<CameraBlock>& cameras, const std::vector<bool>& fixedPose,
              std::vector<StateBlock>& states, const std::vector<WandBundleAdjuster::WandState>& stateInfo,
              const std::vector<WandBundleAdjuster::Observation>& observations, const Stage& stage,
              const WandBundleAdjuster::Options& options, std::string& error)
{
    ceres::Problem::Options problemOptions;
    // The loss and the manifolds live on this function's stack and are shared by many blocks, so
    // the problem must not delete them.
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    ceres::CauchyLoss loss(stage.lossPx);
    ceres::QuaternionManifold rotationManifold;
    // Leaves the position free and holds the direction at constant length, which makes 5 degrees
    // of freedom out of 6 numbers. A direction that could grow would stretch the offsets, and the
    // wand would no longer fix the scale.
    ceres::ProductManifold<ceres::EuclideanManifold<3>, ceres::SphereManifold<3>> wandManifold;
    // Holds lens parameters 3 to 6 at their current values and leaves the others free.
    ceres::SubsetManifold lensWithoutDistortion(RadialTangentialLens::kParameterCount, {3, 4, 5, 6});
    auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();

    std::vector<bool> cameraUsed(cameras.size(), false);
    std::vector<bool> stateAdded(states.size(), false);
    for (const WandBundleAdjuster::Observation& o : observations) {
        const size_t s = static_cast<size_t>(o.state);
        if (!o.used || !stateInfo[s].used || s % stage.stateStep != 0)
            continue;
        CameraBlock& c = cameras[static_cast<size_t>(o.camera)];
        // The loss sees the summed squared error of all markers in the sighting, so a bad sighting
        // loses weight as a whole.
        problem.AddResidualBlock(CostFor(o.markers, wand.Offsets(), c.scaleX, c.scaleY), &loss, c.rotation,
                                 c.translation, c.lens.data(), states[s].wand);
        if (!stateAdded[s]) {
            stateAdded[s] = true;
            problem.SetManifold(states[s].wand, &wandManifold);
            // Group 0 is eliminated first. Each residual touches a single state, so states are
            // independent of one another, as the Schur complement needs; the cameras in group 1
            // form the small dense system that remains.
            ordering->AddElementToGroup(states[s].wand, 0);
        }
        cameraUsed[static_cast<size_t>(o.camera)] = true;
    }
    for (size_t i = 0; i < cameras.size(); ++i) {
        // Ceres knows only the blocks that a residual brought in, and setting a manifold on an
        // unknown block is a fatal error.
        if (!cameraUsed[i])
            continue;
        CameraBlock& c = cameras[i];
        problem.SetManifold(c.rotation, &rotationManifold);
        if (!stage.distortion)
            problem.SetManifold(c.lens.data(), &lensWithoutDistortion);
        // Only the pose is held; the lens of this camera is still refined.
        if (fixedPose[i]) {
            problem.SetParameterBlockConstant(c.rotation);
            problem.SetParameterBlockConstant(c.translation);
        }
        ordering->AddElementToGroup(c.rotation, 1);
        ordering->AddElementToGroup(c.translation, 1);
        ordering->AddElementToGroup(c.lens.data(), 1);
    }

    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = ceres::DENSE_SCHUR;
    solverOptions.linear_solver_ordering = ordering;
    solverOptions.max_num_iterations = stage.iterations;
    solverOptions.function_tolerance = stage.tolerance;
    solverOptions.gradient_tolerance = stage.tolerance * 1e-2;
    solverOptions.parameter_tolerance = stage.tolerance;
    solverOptions.num_threads = std::max(1, options.threads);
    solverOptions.logging_type = ceres::SILENT;
    solverOptions.minimizer_progress_to_stdout = false;
    ProgressCallback progress(options.progress, stage.progressBase, stage.progressSpan, stage.iterations);
    solverOptions.callbacks.push_back(&progress);
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    // Tested first because an aborted solve is also not usable and would otherwise be reported as
    // a failure. Running out of iterations still counts as usable.
    if (progress.cancelled) {
        error = "The solve was cancelled.";
        return false;
    }
    if (!summary.IsSolutionUsable()) {
        error = "The bundle adjustment failed: " + summary.message;
        return false;
    }
    return true;
}

// The quaternion is normalised again so that rounding in the solve cannot leave a matrix that is
// not a pure rotation.
WandBundleAdjuster::Camera ToCamera(const CameraBlock& block, bool fixedPose)
{
    WandBundleAdjuster::Camera camera;
    const Eigen::Quaterniond q(block.rotation[0], block.rotation[1], block.rotation[2], block.rotation[3]);
    camera.cameraFromRig.linear() = q.normalized().toRotationMatrix();
    camera.cameraFromRig.translation() = Eigen::Vector3d(block.translation[0], block.translation[1], block.translation[2]);
    camera.lens.parameters = block.lens;
    camera.lens.scaleX = block.scaleX;
    camera.lens.scaleY = block.scaleY;
    camera.fixedPose = fixedPose;
    return camera;
}

CameraBlock ToBlock(const WandBundleAdjuster::Camera& camera)
{
    CameraBlock block;
    // Eigen stores its coefficients as x, y, z, w while Ceres expects w first, hence the copy by
    // name.
    const Eigen::Quaterniond q(camera.cameraFromRig.linear());
    block.rotation[0] = q.w();
    block.rotation[1] = q.x();
    block.rotation[2] = q.y();
    block.rotation[3] = q.z();
    for (int i = 0; i < 3; ++i)
        block.translation[i] = camera.cameraFromRig.translation()[i];
    block.lens = camera.lens.parameters;
    block.scaleX = camera.lens.scaleX;
    block.scaleY = camera.lens.scaleY;
    return block;
}

}  // namespace

// Gives one value per marker, up to the shorter of the two lists. A marker behind the camera
// scores infinity, so it exceeds any finite limit. The state's direction is used as given and must
// have unit length.
std::vector<double> WandBundleAdjuster::SquaredErrors(const CalibrationWand& wand, const Camera& camera,
                                                      const WandState& state, const Observation& observation)
{
    const CameraBlock block = ToBlock(camera);
    const double values[6] = {state.position.x(), state.position.y(), state.position.z(),
                              state.direction.x(), state.direction.y(), state.direction.z()};
    std::vector<double> errors;
    for (size_t k = 0; k < wand.MarkerCount() && k < observation.markers.size(); ++k) {
        double u, v, depth;
        ProjectMarker(block.rotation, block.translation, block.lens.data(), block.scaleX, block.scaleY, values,
                      wand.Offsets()[k], u, v, depth);
        errors.push_back(depth > 1e-6 ? (Eigen::Vector2d(u, v) - observation.markers[k]).squaredNorm()
                                      : std::numeric_limits<double>::infinity());
    }
    return errors;
}

// If the first or second stage fails, the caller's data is untouched. If the last one fails,
// cameras and states hold the second stage's result and the outlier flags are already set.
bool WandBundleAdjuster::Adjust(const CalibrationWand& wand, std::vector<Camera>& cameras, std::vector<WandState>& states,
                                std::vector<Observation>& observations, const Options& options, std::string& error)
{
    std::vector<CameraBlock> cameraBlocks;
    std::vector<bool> fixedPose;
    for (const Camera& c : cameras) {
        cameraBlocks.push_back(ToBlock(c));
        fixedPose.push_back(c.fixedPose);
    }
    std::vector<StateBlock> stateBlocks(states.size());
    for (size_t s = 0; s < states.size(); ++s) {
        // The sphere manifold preserves the length it starts with and does not impose one, so the
        // direction must be unit here.
        const Eigen::Vector3d d = states[s].direction.normalized();
        for (int i = 0; i < 3; ++i) {
            stateBlocks[s].wand[i] = states[s].position[i];
            stateBlocks[s].wand[3 + i] = d[i];
        }
    }
    // Leaves the states' used flags alone.
    auto writeBack = [&]() {
        for (size_t i = 0; i < cameras.size(); ++i)
            cameras[i] = ToCamera(cameraBlocks[i], fixedPose[i]);
        for (size_t s = 0; s < states.size(); ++s) {
            states[s].position = Eigen::Vector3d(stateBlocks[s].wand[0], stateBlocks[s].wand[1], stateBlocks[s].wand[2]);
            states[s].direction = Eigen::Vector3d(stateBlocks[s].wand[3], stateBlocks[s].wand[4], stateBlocks[s].wand[5]);
        }
    };

    // Coarse: geometry and focal lengths on a subset, distortion held; the start may be many
    // pixels off, hence the wide loss.
    Stage coarse;
    coarse.distortion = false;
    coarse.lossPx = 4.0;
    coarse.iterations = 40;
    coarse.tolerance = 1e-8;
    // Rounds up so that no more than kCoarseStates remain: 4000 states give (4000 + 1499) / 1500 =
    // 3, which keeps 1334 of them.
    coarse.stateStep = std::max<size_t>(1, (states.size() + kCoarseStates - 1) / kCoarseStates);
    coarse.progressSpan = 0.15;
    if (!RunStage(wand, cameraBlocks, fixedPose, stateBlocks, states, observations, coarse, options, error))
        return false;
    // The states the coarse stage left out keep their first triangulation; the cameras moved
    // little, so the full stage converges from there.
    Stage full;
    full.lossPx = 1.0;
    full.iterations = 60;
    full.tolerance = 1e-10;
    full.progressBase = 0.15;
    full.progressSpan = 0.45;
    if (!RunStage(wand, cameraBlocks, fixedPose, stateBlocks, states, observations, full, options, error))
        return false;
    // Needed before the outlier test, because SquaredErrors reads cameras and states, not the
    // blocks.
    writeBack();

    // Drop sightings that do not fit (a stray blob taken for a marker, a swapped end).
    std::vector<double> norms;
    for (const Observation& o : observations)
        if (o.used && states[static_cast<size_t>(o.state)].used)
            for (double e : SquaredErrors(wand, cameras[static_cast<size_t>(o.camera)], states[static_cast<size_t>(o.state)], o))
                norms.push_back(std::sqrt(e));
    if (!norms.empty()) {
        // Only the middle element has to be in place. The median hardly feels a few huge or
        // infinite errors, which would ruin a mean.
        std::nth_element(norms.begin(), norms.begin() + static_cast<std::ptrdiff_t>(norms.size() / 2), norms.end());
        // The median of a 2D Gaussian error's length is 1.177 sigma.
        const double sigma = norms[norms.size() / 2] / 1.177;
        // A median of 0.2354 px gives a sigma of 0.2 and a limit of 1.2 px.
        const double limit = std::max(kMinOutlierPx, kOutlierSigmas * sigma);
        std::vector<int> perState(states.size(), 0);
        for (Observation& o : observations) {
            if (!o.used)
                continue;
            const std::vector<double> e =
                SquaredErrors(wand, cameras[static_cast<size_t>(o.camera)], states[static_cast<size_t>(o.state)], o);
            // The worst marker decides, so one misplaced marker drops the whole sighting. The
            // errors are squared, hence the squared limit.
            o.used = *std::max_element(e.begin(), e.end()) <= limit * limit;
            perState[static_cast<size_t>(o.state)] += o.used ? 1 : 0;
        }
        // A sighting of a state switched off here may keep its own used flag, so readers must test
        // both flags.
        for (size_t s = 0; s < states.size(); ++s)
            states[s].used = states[s].used && perState[s] >= 2;
    }

    // Solves again without the dropped sightings, which until now still pulled on the result,
    // though weakly.
    Stage final;
    final.lossPx = 1.0;
    final.iterations = 60;
    final.tolerance = 1e-12;
    final.progressBase = 0.6;
    final.progressSpan = 0.4;
    if (!RunStage(wand, cameraBlocks, fixedPose, stateBlocks, states, observations, final, options, error))
        return false;
    writeBack();
    return true;
}
