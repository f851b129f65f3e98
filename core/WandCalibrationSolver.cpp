/*
 * Turns a wand capture into camera models with world poses. Sightings are extracted and checked,
 * relative camera poses estimated, the wand triangulated in each shared frame, and everything
 * refined by the bundle adjustment. All of that happens in the rig's coordinates, held in place by
 * the root camera; LocateLFrame then uses the refined cameras to find the transform to the
 * L-frame, which is applied when the models are written. The steps depend on each other in this
 * order, and the first that fails ends the solve with a message for the user.
 */
#include "core/WandCalibrationSolver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "core/CalibrationCaptureFile.h"
#include "core/MultiViewTriangulation.h"
#include "core/RadialTangentialLens.h"
#include "core/RelativePoseChain.h"
#include "core/WandBundleAdjuster.h"

namespace {

// Two wands are in view when a camera saw two in more than this share of its busy frames.
constexpr double kTwoWandShare = 0.02;
// Both limits must be passed: 5 frames out of 100 are 5 percent, yet too few to accuse the user of
// waving two wands.
constexpr int kMinTwoWandFrames = 10;
// A camera must see the still L-frame in this many frames to place it.
constexpr int kMinLFrameFrames = 50;
// A blob of the L-frame moves by less than this between frames (it lies still).
constexpr double kLFrameBlobPx = 3.0;
// Largest reprojection error of a triangulated L-frame marker, and of the frame's shape.
constexpr double kLFrameReprojectionPx = 3.0;
constexpr double kLFrameToleranceMetres = 0.01;

// Falls back to the index, so a message can be built for an index beyond the list.
std::string CameraName(const CaptureData& capture, size_t c)
{
    return c < capture.cameras.size() ? capture.cameras[c].name : std::to_string(c);
}

// A wand state from the triangulated markers of one frame: the line through them with the
// wand's offsets, fitted in the least-squares sense.
bool FitWandState(const CalibrationWand& wand, const std::vector<Eigen::Vector3d>& markers,
                  WandBundleAdjuster::WandState& state)
{
    // The unknowns are the position and a direction of free length. Each marker gives three
    // equations of the form position + offset * direction = marker, one per axis.
    const size_t n = wand.MarkerCount();
    // Zeroed first because only two entries of each row are written below.
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(3 * static_cast<Eigen::Index>(n), 6);
    Eigen::VectorXd b(3 * static_cast<Eigen::Index>(n));
    for (size_t k = 0; k < n; ++k) {
        for (int i = 0; i < 3; ++i) {
            const Eigen::Index row = static_cast<Eigen::Index>(3 * k) + i;
            a(row, i) = 1.0;
            a(row, 3 + i) = wand.Offsets()[k];
            b(row) = markers[k][i];
        }
    }
    const Eigen::VectorXd x = a.colPivHouseholderQr().solve(b);
    const Eigen::Vector3d direction = x.tail<3>();
    // A direction of almost no length means that the markers fell on one spot, so the line has no
    // defined heading.
    if (!x.allFinite() || direction.norm() < 1e-6)
        return false;
    state.position = x.head<3>();
    // The fitted length is dropped, because the adjustment takes the direction as a unit vector
    // and the offsets as the true distances.
    state.direction = direction.normalized();
    return true;
}

// One camera's L-frame: its blobs averaged over the frames that show it lying still.
struct LFrameView {
    int camera = 0;
    std::vector<Eigen::Vector2d> blobs;
    int frames = 0;
};

// Takes one sighting as reference, matches the others to it blob by blob and averages the matches.
// The result keeps the reference's blob order, which need not agree with another camera's. When it
// returns false, the view is unchanged.
bool AverageLFrame(const std::vector<std::vector<Eigen::Vector2d>>& sightings, LFrameView& view)
{
    if (static_cast<int>(sightings.size()) < kMinLFrameFrames)
        return false;
    // The middle sighting stands for the rest position; with 101 sightings it is number 50,
    // counted from zero. Sightings taken while the frame was being moved do not match it and fall
    // out.
    const std::vector<Eigen::Vector2d>& reference = sightings[sightings.size() / 2];
    std::vector<Eigen::Vector2d> sum(reference.size(), Eigen::Vector2d::Zero());
    int frames = 0;
    for (const std::vector<Eigen::Vector2d>& blobs : sightings) {
        // Another blob count rules out a one-to-one match.
        if (blobs.size() != reference.size())
            continue;
        std::vector<int> match(reference.size(), -1);
        bool ok = true;
        for (size_t r = 0; r < reference.size() && ok; ++r) {
            for (size_t b = 0; b < blobs.size(); ++b)
                if ((blobs[b] - reference[r]).norm() < kLFrameBlobPx)
                    match[r] = static_cast<int>(b);
            ok = match[r] >= 0;
        }
        // Each reference blob needs a blob of its own. Two reference blobs close together could
        // both claim the same one, and such a sighting is left out.
        for (size_t r = 0; r < reference.size() && ok; ++r)
            for (size_t q = 0; q < r; ++q)
                ok = ok && match[r] != match[q];
        if (!ok)
            continue;
        for (size_t r = 0; r < reference.size(); ++r)
            sum[r] += blobs[static_cast<size_t>(match[r])];
        ++frames;
    }
    // The first test counted all sightings; this one counts only those that matched the reference.
    if (frames < kMinLFrameFrames)
        return false;
    view.blobs.clear();
    for (const Eigen::Vector2d& s : sum)
        view.blobs.push_back(s / frames);
    view.frames = frames;
    return true;
}

// Returns infinity for a point behind the camera, so it cannot pass a pixel limit or win as the
// nearest blob.
double ReprojectionPx(const Eigen::Isometry3d& cameraFromWorld, const RadialTangentialLens& lens,
                      const Eigen::Vector3d& point, const Eigen::Vector2d& observed)
{
    const Eigen::Vector3d p = cameraFromWorld * point;
    if (!(p.z() > 1e-6))
        return std::numeric_limits<double>::infinity();
    return (lens.Project(Eigen::Vector2d(p.x() / p.z(), p.y() / p.z())) - observed).norm();
}

// Places the L-frame in the rig's coordinates: matches its blobs between cameras, triangulates
// and fits the frame's shape. False with `error` for the user.
bool LocateLFrame(const CaptureData& capture, const WandObservations& observations,
                  const std::vector<WandBundleAdjuster::Camera>& cameras, Eigen::Isometry3d& frameFromRig,
                  int& cameraCount, double& rmsMm, std::string& error)
{
    std::vector<LFrameView> views;
    for (size_t c = 0; c < cameras.size(); ++c) {
        LFrameView view;
        view.camera = static_cast<int>(c);
        if (AverageLFrame(observations.frameSightings[c], view))
            views.push_back(view);
    }
    // A provisional count of the cameras that saw the frame lying still, so that a failure can
    // report it. It is replaced below by the number that agree on the result.
    cameraCount = static_cast<int>(views.size());
    if (views.size() < 2) {
        error = "The L-frame was seen lying still by " + std::to_string(views.size()) +
                " camera(s); at least two must see its " + std::to_string(capture.frame.MarkerCount()) +
                " markers (and nothing else) for half a second or more before the capture is stopped.";
        return false;
    }
    // The camera with the most matching frames comes first and takes part in each hypothesis, so
    // its averaged blobs matter most.
    std::sort(views.begin(), views.end(), [](const LFrameView& a, const LFrameView& b) { return a.frames > b.frames; });
    const size_t m = capture.frame.MarkerCount();
    // Hypotheses: the first view's blobs paired with another view's in some order, triangulated.
    // Two markers on one epipolar plane of a pair fit either way round, so each hypothesis is
    // judged by how many views see all its markers where it puts them.
    const LFrameView& first = views.front();
    const WandBundleAdjuster::Camera& a = cameras[static_cast<size_t>(first.camera)];
    std::vector<std::vector<Eigen::Vector2d>> bestMatched;  // per marker: observed pixel per supporting view
    std::vector<std::vector<int>> bestCameras;
    size_t bestSupport = 0;
    double bestError = std::numeric_limits<double>::infinity();
    for (size_t v = 1; v < views.size(); ++v) {
        const WandBundleAdjuster::Camera& b = cameras[static_cast<size_t>(views[v].camera)];
        // order[k] is the blob of view v that is paired with blob k of the first view. It must
        // start ascending for next_permutation to visit every order: 3 markers give 6 hypotheses
        // per pair, 4 give 24.
        std::vector<size_t> order(m);
        std::iota(order.begin(), order.end(), 0);
        do {
            std::vector<Eigen::Vector3d> guess(m);
            bool ok = true;
            for (size_t k = 0; k < m && ok; ++k)
                ok = TriangulateNormalised({a.cameraFromRig, b.cameraFromRig},
                                           {a.lens.Normalise(first.blobs[k]), b.lens.Normalise(views[v].blobs[order[k]])},
                                           guess[k]);
            // In a do-while loop, continue jumps to the condition, so the next permutation is
            // still taken.
            if (!ok)
                continue;
            std::vector<std::vector<Eigen::Vector2d>> matched(m);
            std::vector<std::vector<int>> matchedCameras(m);
            double total = 0.0;
            // The two views that made the hypothesis are tested like the rest, since triangulation
            // alone does not prove that their blobs belong together.
            for (const LFrameView& view : views) {
                const WandBundleAdjuster::Camera& c = cameras[static_cast<size_t>(view.camera)];
                std::vector<size_t> pick(m);
                bool fits = true;
                double sum = 0.0;
                for (size_t k = 0; k < m && fits; ++k) {
                    double nearest = std::numeric_limits<double>::infinity();
                    for (size_t i = 0; i < view.blobs.size(); ++i) {
                        const double e = ReprojectionPx(c.cameraFromRig, c.lens, guess[k], view.blobs[i]);
                        if (e < nearest) {
                            nearest = e;
                            pick[k] = i;
                        }
                    }
                    // The view fails as soon as one marker has no blob near enough, or when two
                    // markers pick the same blob.
                    fits = nearest <= kLFrameReprojectionPx;
                    sum += nearest;
                    for (size_t q = 0; q < k && fits; ++q)
                        fits = pick[q] != pick[k];
                }
                if (!fits)
                    continue;
                total += sum;
                for (size_t k = 0; k < m; ++k) {
                    matched[k].push_back(view.blobs[pick[k]]);
                    matchedCameras[k].push_back(view.camera);
                }
            }
            // A view is added for all markers or for none, so the list of the first marker has the
            // same length as the others.
            const size_t support = matched[0].size();
            // Support comes first and the error only breaks ties: three views with 5 px in total
            // beat two views with 1 px. At equal support the totals cover the same number of
            // blobs, so they compare directly.
            if (support > bestSupport || (support == bestSupport && total < bestError)) {
                bestSupport = support;
                bestError = total;
                bestMatched = matched;
                bestCameras = matchedCameras;
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
    if (bestSupport < 2) {
        error = "The L-frame's markers seen by different cameras do not meet in space: is something else lying "
                "next to it?";
        return false;
    }
    cameraCount = static_cast<int>(bestSupport);
    std::vector<Eigen::Vector3d> points;
    // Triangulates again from every supporting view, because the winning guess came from only two.
    for (size_t k = 0; k < m; ++k) {
        std::vector<Eigen::Isometry3d> poses;
        std::vector<Eigen::Vector2d> normalised;
        for (size_t i = 0; i < bestMatched[k].size(); ++i) {
            const WandBundleAdjuster::Camera& c = cameras[static_cast<size_t>(bestCameras[k][i])];
            poses.push_back(c.cameraFromRig);
            normalised.push_back(c.lens.Normalise(bestMatched[k][i]));
        }
        Eigen::Vector3d p;
        if (!TriangulateNormalised(poses, normalised, p)) {
            error = "The L-frame's markers could not be triangulated.";
            return false;
        }
        points.push_back(p);
    }
    double rms = 0.0;
    // The points follow the order of the first view's blobs. The rms is read on failure too, to
    // tell the user how far off the shape is: 0.0123 m is shown as 12 mm.
    if (!capture.frame.Fit(points, kLFrameToleranceMetres, frameFromRig, rms)) {
        error = "The markers seen on the floor do not have the L-frame's shape (off by " +
                std::to_string(static_cast<int>(std::lround(rms * 1000.0))) + " mm): check its marker positions.";
        return false;
    }
    rmsMm = rms * 1000.0;
    return true;
}

}  // namespace

WandCalibrationResult WandCalibrationSolver::Solve(const CaptureData& capture, const Options& options)
{
    const auto started = std::chrono::steady_clock::now();
    WandCalibrationResult result;
    result.framesCaptured = static_cast<int>(capture.frames.size());
    // Returns the shared result with whatever was gathered so far, so sighting counts stay
    // available to the user after a failure.
    auto fail = [&](const std::string& why) {
        result.ok = false;
        result.error = why;
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return result;
    };
    // Without a callback the solve simply goes on; a callback that returns false cancels it.
    auto report = [&](double share, const std::string& step) { return !options.progress || options.progress(share, step); };
    const size_t n = capture.cameras.size();
    if (n < 2)
        return fail("A rig needs at least two cameras to be calibrated.");
    if (!report(0.0, "sightings"))
        return fail("The solve was cancelled.");

    const WandObservations observations = WandObservations::FromCapture(capture);
    result.cameras.resize(n);
    std::vector<std::string> names;
    for (size_t c = 0; c < n; ++c) {
        result.cameras[c].name = capture.cameras[c].name;
        result.cameras[c].sights = observations.counts[c];
        result.cameras[c].framesSeen = observations.counts[c].wand;
        result.cameras[c].coverage = CoverageGrid(capture.cameras[c].start.width, capture.cameras[c].start.height);
        names.push_back(capture.cameras[c].name);
    }
    const size_t markers = capture.wand.MarkerCount();
    // Runs before the other checks, so that a second wand is named as the cause instead of one of
    // its consequences. With 1000 busy frames more than 20 must show two wands; with 200 the share
    // is only 4, so the fixed minimum of 10 decides.
    for (size_t c = 0; c < n; ++c) {
        const CameraSightCounts& s = observations.counts[c];
        const int busy = s.wand + s.tooMany + s.twoWands + s.notALine + s.unclear;
        if (s.twoWands > kMinTwoWandFrames && s.twoWands > kTwoWandShare * busy)
            return fail("Two wands were in view: camera " + CameraName(capture, c) + " saw two in " +
                        std::to_string(s.twoWands) + " frames. Wave one wand only.");
    }
    for (size_t c = 0; c < n; ++c) {
        const CameraSightCounts& s = observations.counts[c];
        if (s.wand == 0) {
            std::string why = "Camera " + CameraName(capture, c) + " never saw the wand's " + std::to_string(markers) +
                              " markers";
            if (s.tooFew > 0)
                why += " (it saw fewer blobs in " + std::to_string(s.tooFew) + " frames: is a marker covered?)";
            return fail(why + ". Wave the wand where this camera sees it.");
        }
    }
    // The frames seen by at least two cameras are the solve's.
    std::vector<WandFrame> shared;
    std::vector<int> sharedPerCamera(n, 0);
    for (const WandFrame& f : observations.frames) {
        // A single camera gives one ray per marker, which cannot be triangulated.
        if (f.sightings.size() < 2)
            continue;
        for (const WandSighting& s : f.sightings)
            ++sharedPerCamera[static_cast<size_t>(s.camera)];
        shared.push_back(f);
    }
    // Counted before thinning and outlier removal; the same minimum is applied again after the
    // adjustment.
    for (size_t c = 0; c < n; ++c) {
        if (sharedPerCamera[c] < kMinFramesPerCamera) {
            const CameraSightCounts& s = observations.counts[c];
            std::string why = "Too few frames: camera " + CameraName(capture, c) + " saw the wand together with another "
                              "camera in " + std::to_string(sharedPerCamera[c]) + " frames, at least " +
                              std::to_string(kMinFramesPerCamera) + " are needed";
            // The hint about a covered marker appears only when short sightings clearly dominate:
            // with 10 full sightings it takes more than 40.
            if (s.tooFew > 4 * std::max(1, s.wand))
                why += " (in " + std::to_string(s.tooFew) + " frames it saw fewer blobs than the wand has markers: is "
                       "a marker covered?)";
            return fail(why + ".");
        }
    }
    // A long capture is thinned evenly: more frames than this add time, not accuracy.
    if (shared.size() > static_cast<size_t>(kMaxSolveFrames)) {
        std::vector<WandFrame> thinned;
        // Picks evenly spaced indices; 10 frames thinned to 4 would keep 0, 2, 5 and 7. The list
        // is longer than the limit, so the indices strictly increase and no frame is moved from
        // twice.
        for (size_t i = 0; i < static_cast<size_t>(kMaxSolveFrames); ++i)
            thinned.push_back(std::move(shared[i * shared.size() / static_cast<size_t>(kMaxSolveFrames)]));
        shared = std::move(thinned);
    }
    // Provisional, and replaced after the adjustment by the number of states that survived.
    result.framesUsed = static_cast<int>(shared.size());
    if (!report(0.05, "pairs"))
        return fail("The solve was cancelled.");

    std::vector<RadialTangentialLens> lenses;
    for (const CaptureCamera& c : capture.cameras)
        lenses.emplace_back(c.start);
    RelativePoseChain::Result chain;
    if (!RelativePoseChain::Estimate(lenses, names, shared, capture.wand, chain))
        return fail(chain.error);
    if (!report(0.15, "bundle adjustment"))
        return fail("The solve was cancelled.");

    std::vector<WandBundleAdjuster::Camera> cameras(n);
    for (size_t c = 0; c < n; ++c) {
        cameras[c].cameraFromRig = chain.cameraFromRig[c];
        cameras[c].lens = lenses[c];
        // Holding the root camera still pins the rig's coordinates; otherwise all cameras and
        // wands could drift together without changing any error.
        cameras[c].fixedPose = static_cast<int>(c) == chain.root;
    }
    std::vector<WandBundleAdjuster::WandState> states;
    std::vector<WandBundleAdjuster::Observation> adjusted;
    // Builds the starting value of one wand state per frame. A frame that fails adds neither a
    // state nor observations, so the two lists stay consistent.
    for (const WandFrame& f : shared) {
        std::vector<Eigen::Vector3d> points;
        for (size_t k = 0; k < markers; ++k) {
            std::vector<Eigen::Isometry3d> poses;
            std::vector<Eigen::Vector2d> normalised;
            for (const WandSighting& s : f.sightings) {
                poses.push_back(cameras[static_cast<size_t>(s.camera)].cameraFromRig);
                // Marker k is combined across cameras by its index alone, so each sighting must
                // list its markers in the same order.
                normalised.push_back(lenses[static_cast<size_t>(s.camera)].Normalise(s.markers[k]));
            }
            Eigen::Vector3d p;
            if (!TriangulateNormalised(poses, normalised, p))
                break;
            points.push_back(p);
        }
        WandBundleAdjuster::WandState state;
        // Stopping early at a marker that cannot be triangulated leaves the list short, which this
        // count detects.
        if (points.size() != markers || !FitWandState(capture.wand, points, state))
            continue;
        for (const WandSighting& s : f.sightings) {
            WandBundleAdjuster::Observation o;
            o.camera = s.camera;
            // Taken before the state is appended, so it is the index the state is about to get.
            o.state = static_cast<int>(states.size());
            o.markers = s.markers;
            adjusted.push_back(std::move(o));
        }
        states.push_back(state);
    }
    WandBundleAdjuster::Options adjustOptions;
    adjustOptions.threads = options.threads;
    // The adjustment fills the range from 0.15 to 0.95; halfway through it, the user sees 0.55.
    adjustOptions.progress = [&](double share) { return report(0.15 + 0.8 * share, "bundle adjustment"); };
    std::string error;
    if (!WandBundleAdjuster::Adjust(capture.wand, cameras, states, adjusted, adjustOptions, error))
        return fail(error);

    // Per camera figures from the sightings the adjustment kept.
    std::vector<double> squared(n, 0.0);
    // Counts markers, not coordinates, so the RMS below is that of the error's length in the
    // image. Errors of 0.3 and 0.4 px give sqrt(0.25 / 2), about 0.35 px.
    std::vector<int> markerCount(n, 0);
    for (const WandBundleAdjuster::Observation& o : adjusted) {
        const size_t c = static_cast<size_t>(o.camera);
        if (!o.used || !states[static_cast<size_t>(o.state)].used)
            continue;
        for (double e : WandBundleAdjuster::SquaredErrors(capture.wand, cameras[c], states[static_cast<size_t>(o.state)], o))
            squared[c] += e;
        markerCount[c] += static_cast<int>(o.markers.size());
        ++result.cameras[c].framesUsed;
        for (const Eigen::Vector2d& p : o.markers) {
            result.cameras[c].coverage.Add(p);
            result.cameras[c].usedMarkers.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()));
        }
    }
    for (size_t c = 0; c < n; ++c) {
        CameraCalibration& out = result.cameras[c];
        out.rmsPx = markerCount[c] ? std::sqrt(squared[c] / markerCount[c]) : 0.0;
        // Comes before the RMS test because a camera left without markers has an RMS of 0.0, which
        // would look like a perfect fit.
        if (out.framesUsed < kMinFramesPerCamera)
            return fail("Too few frames: of camera " + out.name + "'s wand sightings " + std::to_string(out.framesUsed) +
                        " fit the others, at least " + std::to_string(kMinFramesPerCamera) +
                        " are needed. Was a second wand or a stray marker in view?");
        // Written in the negative so that a NaN fails as well.
        if (!(out.rmsPx <= kMaxRmsPx))
            return fail("Camera " + out.name + "'s wand sightings do not fit one rigid wand (reprojection RMS " +
                        std::to_string(out.rmsPx) + " px): was a second wand or a stray marker in view?");
    }
    result.framesUsed = static_cast<int>(std::count_if(states.begin(), states.end(),
                                                       [](const WandBundleAdjuster::WandState& s) { return s.used; }));
    if (!report(0.96, "L-frame"))
        return fail("The solve was cancelled.");

    Eigen::Isometry3d frameFromRig = Eigen::Isometry3d::Identity();
    // Must follow the adjustment, because the blobs are matched with the refined poses and lenses.
    if (!LocateLFrame(capture, observations, cameras, frameFromRig, result.lframeCameras, result.lframeRmsMm, error))
        return fail(error);

    // Wand length from each frame's end markers triangulated on their own: the figure a user
    // compares between calibrations.
    std::vector<std::vector<const WandBundleAdjuster::Observation*>> byState(states.size());
    // Stores pointers into adjusted, so that vector must not change size until the lengths are
    // done.
    for (const WandBundleAdjuster::Observation& o : adjusted)
        if (o.used)
            byState[static_cast<size_t>(o.state)].push_back(&o);
    double sum = 0.0, sumSquares = 0.0;
    int lengths = 0;
    // The adjusted states cannot serve here: they place the markers at the known offsets, so their
    // length would be right by construction. Free triangulation of the two ends shows what the
    // cameras really measure.
    for (size_t s = 0; s < states.size(); ++s) {
        if (!states[s].used || byState[s].size() < 2)
            continue;
        Eigen::Vector3d ends[2];
        bool ok = true;
        for (int e = 0; e < 2 && ok; ++e) {
            // Only the first and the last marker are used; those between them do not affect the
            // length.
            const size_t k = e == 0 ? 0 : markers - 1;
            std::vector<Eigen::Isometry3d> poses;
            std::vector<Eigen::Vector2d> normalised;
            for (const WandBundleAdjuster::Observation* o : byState[s]) {
                const WandBundleAdjuster::Camera& c = cameras[static_cast<size_t>(o->camera)];
                poses.push_back(c.cameraFromRig);
                normalised.push_back(c.lens.Normalise(o->markers[k]));
            }
            ok = TriangulateNormalised(poses, normalised, ends[e]);
        }
        if (!ok)
            continue;
        // Signed and in millimetres: 0.5012 m measured on a 0.5 m wand gives +1.2.
        const double errorMm = ((ends[1] - ends[0]).norm() - capture.wand.Length()) * 1000.0;
        sum += errorMm;
        sumSquares += errorMm * errorMm;
        ++lengths;
    }
    // The mean shows a common bias and the RMS also includes the scatter: errors of +1 and -1 mm
    // give a mean of 0 and an RMS of 1. Without any length, both fields keep their earlier values.
    if (lengths > 0) {
        result.wandErrorMeanMm = sum / lengths;
        result.wandErrorRmsMm = std::sqrt(sumSquares / lengths);
    }

    for (size_t c = 0; c < n; ++c) {
        CameraModel& model = result.cameras[c].model;
        // The copy must come first, as it carries over the settings that the solve does not touch;
        // the refined lens and pose then overwrite their part.
        model = capture.cameras[c].start;
        model.undistortionMap.clear();
        cameras[c].lens.WriteTo(model);
        // Read from the right: camera to rig, then rig to L-frame, whose coordinates serve as the
        // world.
        const Eigen::Isometry3d worldFromCamera = frameFromRig * cameras[c].cameraFromRig.inverse();
        float pose[16] = {0};
        // Written column by column, so the translation lands in elements 12 to 14.
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row)
                pose[col * 4 + row] = static_cast<float>(worldFromCamera.matrix()(row, col));
        model.SetWorldFromCamera(pose);
    }
    // The answer is ignored, since there is nothing left to cancel.
    report(1.0, "done");
    result.ok = true;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}
